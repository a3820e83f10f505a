// Capability strings come from users, web requests and stored directories: from_string and the
// typed parsers must answer a cap, an unknown cap or a CapConstraintError for any bytes, and a
// parsed cap must write back to its input except where the grammar lets parsing drop something
// (MDMF and CHK verify tails, leading zeros of numbers). The node maker turns the same bytes,
// whole or split into a write cap and a read cap, into a node or an unknown node without
// failing (mutable files and directories, not built yet, are refused as not available).

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/download/filenode.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/nodemaker/node_maker.hpp"
#include "ferrowind/nodemaker/unknown_node.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ferrowind::caps;

void require(bool condition) {
  if (!condition) std::abort();
}

std::string_view strip_marker(std::string_view s) {
  for (std::string_view marker : {ALLEGED_IMMUTABLE_PREFIX, ALLEGED_READONLY_PREFIX}) {
    if (s.substr(0, marker.size()) == marker) return s.substr(marker.size());
  }
  return s;
}

bool may_drop_text(CapKind kind, std::string_view s) {
  switch (kind) {
    case CapKind::WriteableMDMFFileURI:
    case CapKind::ReadonlyMDMFFileURI:
    case CapKind::MDMFVerifierURI:
    case CapKind::MDMFDirectoryURI:
    case CapKind::ReadonlyMDMFDirectoryURI:
    case CapKind::MDMFDirectoryURIVerifier:
    case CapKind::CHKFileVerifierURI:
    case CapKind::ImmutableDirectoryURIVerifier: return true;
    case CapKind::CHKFileURI:
    case CapKind::ImmutableDirectoryURI:
      for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == ':' && s[i + 1] == '0' && s[i + 2] >= '0' && s[i + 2] <= '9') return true;
      }
      return false;
    default: return false;
  }
}

// A derived or parsed cap parses back to itself.
void check_stable(const CapPtr& cap) {
  const std::string text = cap->to_string();
  const CapPtr again = from_string(text);
  require(again->kind() == cap->kind());
  require(again->to_string() == text);
  require(again->get_storage_index() == cap->get_storage_index());
}

void exercise(const CapPtr& cap) {
  require(cap != nullptr);
  cap->is_readonly();
  cap->is_mutable();
  cap->is_verify_cap();
  const auto si = cap->get_storage_index();
  require(!si || si->size() == 16);
  if (cap->kind() == CapKind::UnknownURI) {
    require(cap->get_readonly() == nullptr && cap->get_verify_cap() == nullptr && !si);
    return;
  }
  check_stable(cap);
  const CapPtr ro = cap->get_readonly();
  require(ro != nullptr && ro->is_readonly());
  check_stable(ro);
  if (const CapPtr verify = cap->get_verify_cap()) {
    require(verify->is_verify_cap() && !verify->is_mutable());
    require(verify->get_storage_index() == si);
    check_stable(verify);
  }
  if (const auto* dir = dynamic_cast<const DirectoryCap*>(cap.get())) {
    dir->abbrev();
    dir->abbrev_si();
    require(dir->get_filenode_cap() != nullptr);
  }
  if (const auto* file = dynamic_cast<const MutableFileCap*>(cap.get())) {
    file->abbrev();
    file->abbrev_si();
  }
}

template <typename Parser>
void typed(Parser parser, std::string_view input, bool deep) {
  try {
    exercise(parser(input, deep, UNKNOWN_NAME));
  } catch (const CapConstraintError&) {
  }
}

namespace nm = ferrowind::nodemaker;

// One node maker for the whole run: its cache must stay sound across inputs.
nm::NodeMaker& node_maker() {
  static boost::asio::io_context io;
  static runtime::RealClock clock(io.get_executor());
  static ferrowind::grid::StorageFarmBroker broker = [] {
    ferrowind::grid::ListenerSettings listener;
    listener.make_tub = [] { return std::unique_ptr<remote::Tub>(); };
    return ferrowind::grid::StorageFarmBroker(io.get_executor(), clock, {}, listener);
  }();
  static const ferrowind::upload::SecretHolder secrets(std::string(32, 'l'), std::string(32, 'c'));
  static const ferrowind::upload::EncodingDefaults encoding{{"k", 3}, {"happy", 7}, {"n", 10}};
  static nm::NodeMaker maker([] {
    nm::NodeMaker::Parts parts;
    parts.executor = io.get_executor();
    parts.storage_broker = &broker;
    parts.secret_holder = &secrets;
    parts.encoding_parameters = &encoding;
    return parts;
  }());
  return maker;
}

void make_node(const nm::CapText& write_cap, const nm::CapText& read_cap, bool deep) {
  nm::NodePtr node;
  try {
    node = node_maker().create_from_cap(write_cap, read_cap, deep, "child");
  } catch (const ferrowind::download::NotAvailableYet&) {
    return;
  }
  require(node != nullptr);
  node->get_cap();
  node->get_readcap();
  node->get_uri();
  node->get_verify_cap();
  node->get_size();
  const auto si = node->get_storage_index();
  require(!si || si->size() == 16);
  if (const auto* unknown = dynamic_cast<const nm::UnknownNode*>(node.get())) {
    unknown->is_allowed_in_immutable_directory();
    unknown->is_alleged_immutable();
    try {
      unknown->raise_error();
    } catch (const CapConstraintError&) {
    }
    if (deep) require(!unknown->get_write_uri());
    return;
  }
  require(!deep || !node->is_mutable());
  node->is_readonly();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool deep : {false, true}) {
    const CapPtr cap = from_string(input, deep);
    exercise(cap);
    if (cap->kind() == CapKind::UnknownURI) {
      require(cap->to_string() == input);
    } else {
      const std::string_view body = strip_marker(input);
      require(cap->to_string() == body || may_drop_text(cap->kind(), body));
      require(deep == false || !cap->is_mutable());
    }
    typed(from_string_dirnode, input, deep);
    typed(from_string_filenode, input, deep);
    typed(from_string_mutable_filenode, input, deep);
    typed(from_string_verifier, input, deep);
  }
  for (bool deep : {false, true}) {
    make_node(std::string(input), std::nullopt, deep);
    make_node(std::nullopt, std::string(input), deep);
    // Split at the first NUL byte (if any) into a write cap and a read cap.
    const std::size_t split = input.find('\0');
    if (split != std::string_view::npos) {
      make_node(std::string(input.substr(0, split)), std::string(input.substr(split + 1)), deep);
    }
  }
  has_uri_prefix(input);
  is_literal_file_uri(input);
  return 0;
}
