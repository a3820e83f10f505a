// Capability strings come from users, web requests and stored directories: from_string and the
// typed parsers must answer a cap, an unknown cap or a CapConstraintError for any bytes, and a
// parsed cap must write back to its input except where the grammar lets parsing drop something
// (MDMF and CHK verify tails, leading zeros of numbers).

#include "ferrowind/caps/uri.hpp"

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
  has_uri_prefix(input);
  is_literal_file_uri(input);
  return 0;
}
