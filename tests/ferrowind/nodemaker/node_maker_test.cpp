// The node maker: the type table, the cache of mutable nodes, and the blacklist applied to
// every node handed out (cached ones too), with ProhibitedNode's three groups of operations.

#include "ferrowind/nodemaker/node_maker.hpp"

#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/download/filenode.hpp"
#include "ferrowind/download/node.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/mutable/layout.hpp"
#include "ferrowind/nodemaker/file_nodes.hpp"
#include "ferrowind/nodemaker/prohibited_node.hpp"
#include "ferrowind/nodemaker/unknown_node.hpp"
#include "ferrowind/util/base32.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"
#include "remote/tub.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ferrowind::nodemaker {
namespace {

namespace asio = boost::asio;
using ferrowind::testing::TempNodeDir;

// Returned by TestMutableNode::get_writekey; the blacklist test checks that the unwrapped node
// still hands it out.
const std::string KEY(16, 'k');
const std::string HASH(32, 'h');

// Passing a different key character gives a distinct cap; the final 1000 comes back as the node's
// size in FileNodesAnswerForTheirCapsAndReadTheirData.
std::string chk_cap(char key = 'k') {
  return caps::CHKFileURI(std::string(16, key), HASH, 3, 10, 1000).to_string();
}
std::string verifier_cap() { return caps::CHKFileVerifierURI(std::string(16, 's'), HASH, 3, 10, 1000).to_string(); }
std::string literal_cap() { return caps::LiteralFileURI("tiny file").to_string(); }
std::string ssk_cap(char key = 'w') { return caps::WriteableSSKFileURI(std::string(16, key), HASH).to_string(); }
std::string mdmf_cap() { return caps::WriteableMDMFFileURI(std::string(16, 'm'), HASH).to_string(); }
std::string ro(const std::string& cap) { return caps::from_string(cap)->get_readonly()->to_string(); }
std::string verify(const std::string& cap) { return caps::from_string(cap)->get_verify_cap()->to_string(); }
// Swaps the "URI:SSK" prefix for "URI:DIR2" and keeps the rest, so "URI:SSK:abc" becomes
// "URI:DIR2:abc", a directory cap over the same key material.
std::string dir_of(const std::string& file_cap) {
  return std::string("URI:DIR2") + file_cap.substr(std::string("URI:SSK").size());
}

// Appends every chunk it is given, so a test can compare the whole read result or check that
// nothing was written.
class Collect final : public download::IConsumer {
 public:
  void write(std::string_view data) override { bytes.append(data); }
  std::string bytes;
};

// Stands for the mutable file node (not built yet) so that the cache can be seen at work: it
// answers what a mutable node of its cap answers about itself.
class TestMutableNode final : public IFilesystemNode {
 public:
  explicit TestMutableNode(caps::CapPtr cap) : cap_(std::move(cap)) {}
  caps::CapPtr get_cap() const override { return cap_; }
  caps::CapPtr get_readcap() const override { return cap_->get_readonly(); }
  CapText get_uri() const override { return cap_->to_string(); }
  // A read-only cap has no write URI, so an empty CapText is returned for it.
  CapText get_write_uri() const override {
    return cap_->is_readonly() ? CapText() : CapText(cap_->to_string());
  }
  CapText get_readonly_uri() const override { return cap_->get_readonly()->to_string(); }
  bool is_readonly() const override { return cap_->is_readonly(); }
  bool is_mutable() const override { return true; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return false; }
  bool is_alleged_immutable() const override { return false; }
  std::optional<std::string> get_storage_index() const override { return cap_->get_storage_index(); }
  caps::CapPtr get_verify_cap() const override { return cap_->get_verify_cap(); }
  caps::CapPtr get_repair_cap() const override { return cap_; }
  std::optional<std::uint64_t> get_size() const override { return 5; }
  std::optional<int> get_version() const override { return MDMF_VERSION; }
  asio::awaitable<std::optional<std::uint64_t>> get_current_size() override { co_return 5; }
  asio::awaitable<std::optional<std::uint64_t>> get_size_of_best_version() override { co_return 5; }
  asio::awaitable<void> check() override { co_return; }
  asio::awaitable<void> check_and_repair() override { co_return; }
  // shared_from_this only works because MakerWithMutableFiles creates this node with make_shared.
  asio::awaitable<NodePtr> get_best_readable_version() override { co_return shared_from_this(); }
  asio::awaitable<std::string> download_best_version() override { co_return "hello"; }
  // Offset and size are ignored; every read delivers the whole five bytes, which matches get_size.
  asio::awaitable<void> read(download::IConsumer& consumer, std::uint64_t, std::optional<std::uint64_t>) override {
    consumer.write("hello");
    co_return;
  }
  std::optional<std::string> get_writekey() const override { return KEY; }
  asio::awaitable<void> overwrite(std::string) override { co_return; }

 private:
  caps::CapPtr cap_;
};

// Overrides the hook that the base NodeMaker uses for mutable caps. The base version throws
// NotAvailableYet for those caps, as the table test shows, while this one returns a
// TestMutableNode, so caching and blacklisting can be observed.
class MakerWithMutableFiles final : public NodeMaker {
 public:
  using NodeMaker::NodeMaker;

 protected:
  NodePtr make_mutable_file_node(const caps::CapPtr& cap) override {
    return std::make_shared<TestMutableNode>(cap);
  }
};

class NodeMakerTest : public ::testing::Test {
 protected:
  NodeMakerTest() {
    grid::ListenerSettings listener;
    // The factory hands back an empty pointer, so the broker is built without creating a tub.
    listener.make_tub = [] { return std::unique_ptr<remote::Tub>(); };
    broker = std::make_unique<grid::StorageFarmBroker>(io.get_executor(), clock, grid::StorageClientConfig{},
                                                       listener);
  }

  // Every part is a raw pointer into this fixture, so the fixture must outlive any maker built
  // from it; a null blacklist means no lookups happen.
  NodeMaker::Parts parts(Blacklist* blacklist = nullptr) {
    NodeMaker::Parts p;
    p.executor = io.get_executor();
    p.storage_broker = broker.get();
    p.secret_holder = &secrets;
    p.encoding_parameters = &encoding;
    p.blacklist = blacklist;
    return p;
  }

  void blacklist_line(const std::string& cap, const std::string& reason) {
    // The write replaces the whole file, so each call leaves exactly one listed storage index and
    // drops the one listed before.
    dir.write(BLACKLIST_FILE_NAME, util::si_b2a(*caps::from_string(cap)->get_storage_index()) + " " + reason + "\n");
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Runs io until the coroutine finishes and returns its value or rethrows its exception; the
    // overload below handles coroutines that produce no value.
    return runtime::run_until_complete(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { runtime::run_until_complete(io, std::move(task)); }

  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  std::unique_ptr<grid::StorageFarmBroker> broker;
  upload::SecretHolder secrets{std::string(32, 'l'), std::string(32, 'c')};
  upload::EncodingDefaults encoding{{"k", 3}, {"happy", 7}, {"n", 10}, {"max_segment_size", 131072}};
  TempNodeDir dir;
};

// not_available marks a case where create_from_cap must throw NotAvailableYet instead of returning
// a node.
enum class Made { literal, immutable, ciphertext, unknown, not_available };

struct TableCase {
  std::string what;
  CapText write_cap;
  CapText read_cap;
  bool deep_immutable;
  Made made;
};

// Checks the concrete node classes in turn; anything that matches none of them must be an
// UnknownNode, otherwise a test failure is recorded while unknown is still returned.
Made kind_of(const NodePtr& node) {
  if (dynamic_cast<const LiteralNode*>(node.get())) return Made::literal;
  if (dynamic_cast<const ImmutableNode*>(node.get())) return Made::immutable;
  if (dynamic_cast<const CiphertextNode*>(node.get())) return Made::ciphertext;
  EXPECT_TRUE(dynamic_cast<const UnknownNode*>(node.get()) != nullptr);
  return Made::unknown;
}

TEST_F(NodeMakerTest, EachCapKindGetsItsNodeAndMutableKindsAreNotShownAsUnknown) {
  const std::string ssk = ssk_cap();
  const std::vector<TableCase> cases = {
      {"literal", literal_cap(), {}, false, Made::literal},
      {"literal as read cap", {}, literal_cap(), false, Made::literal},
      {"CHK", chk_cap(), {}, false, Made::immutable},
      {"CHK in an immutable directory", {}, chk_cap(), true, Made::immutable},
      {"CHK marked imm.", {}, "imm." + chk_cap(), true, Made::immutable},
      {"CHK verifier", verifier_cap(), {}, false, Made::ciphertext},
      {"not a cap", "x-new:cap", {}, false, Made::unknown},
      {"bad CHK", {}, "URI:CHK:broken", false, Made::unknown},
      {"SSK verifier", {}, verify(ssk), false, Made::unknown},
      {"directory verifier", {}, verify(dir_of(ssk)), false, Made::unknown},
      {"SSK in an immutable directory", ssk, {}, true, Made::unknown},
      {"SSK read cap in an immutable directory", {}, ro(ssk), true, Made::unknown},
      {"SSK", ssk, ro(ssk), false, Made::not_available},
      {"SSK read cap", {}, ro(ssk), false, Made::not_available},
      {"MDMF", mdmf_cap(), {}, false, Made::not_available},
      {"MDMF read cap", {}, ro(mdmf_cap()), false, Made::not_available},
      {"directory", dir_of(ssk), {}, false, Made::not_available},
      {"read-only directory", {}, ro(dir_of(ssk)), false, Made::not_available},
      {"immutable directory", {}, "URI:DIR2-CHK:" + chk_cap().substr(8), false, Made::not_available},
      {"literal directory", {}, "URI:DIR2-LIT:" + literal_cap().substr(8), true, Made::not_available},
  };
  // The plain NodeMaker has no mutable node support, so SSK, MDMF and directory caps land in the
  // not_available rows.
  NodeMaker maker(parts());
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.made == Made::not_available) {
      // The name argument is left out here and passed as "child" below, so both call shapes get
      // exercised.
      EXPECT_THROW(maker.create_from_cap(c.write_cap, c.read_cap, c.deep_immutable), download::NotAvailableYet);
      continue;
    }
    const NodePtr node = maker.create_from_cap(c.write_cap, c.read_cap, c.deep_immutable, "child");
    ASSERT_TRUE(node != nullptr);
    EXPECT_EQ(kind_of(node), c.made);
  }

  // With neither cap: an unknown node with no caps and no error.
  const NodePtr nothing = maker.create_from_cap(std::nullopt, "");
  ASSERT_EQ(kind_of(nothing), Made::unknown);
  EXPECT_FALSE(nothing->get_uri());
  EXPECT_NO_THROW(nothing->raise_error());

  // An unknown node keeps the caps as given (read caps marked), or records the broken rule.
  const NodePtr marked = maker.create_from_cap(std::nullopt, "ro.x-new:read");
  // A read cap that carries the "ro." mark is kept exactly as given, and no write cap is made up
  // for it.
  EXPECT_EQ(marked->get_readonly_uri(), "ro.x-new:read");
  EXPECT_FALSE(marked->get_write_uri());
  // An unknown write cap inside a deep-immutable context still yields a node; the rule violation
  // only surfaces when raise_error is called.
  EXPECT_THROW(maker.create_from_cap("x-new:write", std::nullopt, true, "child")->raise_error(),
               caps::MustNotBeUnknownRWError);
}

TEST_F(NodeMakerTest, FileNodesAnswerForTheirCapsAndReadTheirData) {
  NodeMaker maker(parts());
  const NodePtr literal = maker.create_from_cap(literal_cap());
  EXPECT_EQ(literal->get_uri(), literal_cap());
  EXPECT_EQ(literal->get_readonly_uri(), literal_cap());
  EXPECT_FALSE(literal->get_write_uri());
  EXPECT_FALSE(literal->get_storage_index());
  // "tiny file" is 9 bytes, and a literal cap carries its data inline, so there is no storage
  // index.
  EXPECT_EQ(literal->get_size(), 9u);
  EXPECT_TRUE(literal->is_readonly() && !literal->is_mutable() && literal->is_alleged_immutable());
  EXPECT_EQ(run(literal->download_best_version()), "tiny file");
  Collect part;
  // The read starts at offset 5, just past "tiny ", and asks for 10 bytes; only 4 remain, so the
  // result is cut to "file".
  run(literal->read(part, 5, 10));
  EXPECT_EQ(part.bytes, "file");

  const NodePtr chk = maker.create_from_cap(std::nullopt, chk_cap());
  EXPECT_EQ(chk->get_uri(), chk_cap());
  EXPECT_EQ(chk->get_storage_index(), caps::from_string(chk_cap())->get_storage_index());
  EXPECT_EQ(chk->get_verify_cap()->to_string(), verify(chk_cap()));
  EXPECT_EQ(chk->get_size(), 1000u);
  // A CHK file has a single version, so its best readable version is the very same node.
  EXPECT_EQ(run(chk->get_best_readable_version()), chk);

  const NodePtr verifier = maker.create_from_cap(verifier_cap());
  EXPECT_EQ(verifier->get_verify_cap()->to_string(), verifier_cap());
  // A verifier cap carries no read key, so its content cannot be downloaded; an unknown node is
  // refused in the same way.
  EXPECT_THROW(run(verifier->download_best_version()), NotReadableError);
  EXPECT_THROW(run(maker.create_from_cap("x-new:cap", "x-new:read")->download_best_version()), NotReadableError);
  // An immutable CHK node cannot be overwritten.
  EXPECT_THROW(run(chk->overwrite("new")), NotMutableError);
}

TEST_F(NodeMakerTest, MutableNodesAreSharedWhileHeldAndImmutableOnesAreFresh) {
  MakerWithMutableFiles maker(parts());
  NodePtr first = maker.create_from_cap(ssk_cap());
  NodePtr again = maker.create_from_cap(ssk_cap(), ro(ssk_cap()));
  // A write cap alone and a write cap paired with its own read cap map to the same cache key, so
  // both calls return one shared node.
  EXPECT_EQ(first, again);
  // The read cap alone is another key: another node.
  NodePtr reader = maker.create_from_cap(std::nullopt, ro(ssk_cap()));
  EXPECT_NE(reader, first);
  EXPECT_EQ(maker.create_from_cap(std::nullopt, ro(ssk_cap())), reader);
  // One entry for the write-cap node and one for the read-only node.
  EXPECT_EQ(maker.cached_nodes(), 2u);

  // Held weakly: once nobody holds it, the next call makes a new one.
  first.reset();
  again.reset();
  // Releasing both holders of the write-cap node lets its entry expire; only the read-only node,
  // still held, counts as live.
  EXPECT_EQ(maker.cached_nodes(), 1u);
  NodePtr fresh = maker.create_from_cap(ssk_cap());
  ASSERT_TRUE(fresh != nullptr);
  EXPECT_EQ(fresh->get_uri(), ssk_cap());
  EXPECT_EQ(maker.cached_nodes(), 2u);

  // Immutable and unknown nodes are never cached.
  EXPECT_NE(maker.create_from_cap(chk_cap()), maker.create_from_cap(chk_cap()));
  EXPECT_NE(maker.create_from_cap(literal_cap()), maker.create_from_cap(literal_cap()));
  EXPECT_NE(maker.create_from_cap(std::nullopt, "x-new:read"), maker.create_from_cap(std::nullopt, "x-new:read"));
  EXPECT_EQ(maker.cached_nodes(), 2u);

  // Many mutable caps that are let go do not pile up in the cache.
  for (char c = 'a'; c <= 'z'; ++c) {
    // There are 26 times 5, so 130, distinct write caps, each dropped at once; the bound of 70
    // entries shows that expired entries get removed as new ones are added.
    for (int j = 0; j < 5; ++j) maker.create_from_cap(caps::WriteableSSKFileURI(std::string(15, c) + char('0' + j), HASH).to_string());
  }
  EXPECT_EQ(maker.cached_nodes(), 2u);
  EXPECT_LT(maker.cache_entries(), 70u);
}

TEST_F(NodeMakerTest, ABlacklistedNodeSaysWhatItIsButRefusesItsContent) {
  // The file does not exist yet, so the first lookup prohibits nothing.
  Blacklist blacklist(dir.path() / BLACKLIST_FILE_NAME);
  MakerWithMutableFiles maker(parts(&blacklist));
  EXPECT_FALSE(dynamic_cast<const ProhibitedNode*>(maker.create_from_cap(chk_cap()).get()));

  blacklist_line(chk_cap(), "court order 42");
  const NodePtr node = maker.create_from_cap(chk_cap());
  const auto* prohibited = dynamic_cast<const ProhibitedNode*>(node.get());
  ASSERT_TRUE(prohibited != nullptr);
  EXPECT_EQ(prohibited->reason(), "court order 42");
  // Passed through.
  EXPECT_EQ(node->get_uri(), chk_cap());
  EXPECT_EQ(node->get_readonly_uri(), chk_cap());
  EXPECT_EQ(node->get_cap()->to_string(), chk_cap());
  EXPECT_EQ(node->get_storage_index(), caps::from_string(chk_cap())->get_storage_index());
  EXPECT_EQ(node->get_verify_cap()->to_string(), verify(chk_cap()));
  EXPECT_TRUE(node->is_readonly() && !node->is_mutable() && !node->is_unknown());
  EXPECT_TRUE(node->is_allowed_in_immutable_directory() && node->is_alleged_immutable());
  // Nothing.
  EXPECT_NO_THROW(node->raise_error());
  EXPECT_FALSE(node->get_size());
  EXPECT_FALSE(node->get_version());
  EXPECT_FALSE(run(node->get_current_size()));
  EXPECT_FALSE(run(node->get_size_of_best_version()));
  EXPECT_NO_THROW(run(node->check()));
  EXPECT_NO_THROW(run(node->check_and_repair()));
  // Refused, with the reason.
  Collect out;
  // Each content operation must throw FileProhibited carrying the reason; if the call returns
  // normally, the test records a failure.
  const std::vector<std::pair<std::string, std::function<void()>>> refused = {
      {"read", [&] { run(node->read(out, 0, std::nullopt)); }},
      {"download_best_version", [&] { run(node->download_best_version()); }},
      {"get_best_readable_version", [&] { run(node->get_best_readable_version()); }},
      {"get_best_mutable_version", [&] { run(node->get_best_mutable_version()); }},
      {"overwrite", [&] { run(node->overwrite("x")); }},
      {"modify", [&] { run(node->modify([](const std::string&, bool) { return std::string(); })); }},
      {"get_servermap", [&] { run(node->get_servermap(std::string(mutable_::MODE_READ))); }},
      {"download_version", [&] { run(node->download_version(nullptr, mutable_::Verinfo{})); }},
      {"upload", [&] { run(node->upload("x", nullptr)); }},
      {"get_writekey", [&] { node->get_writekey(); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "not refused";
    } catch (const FileProhibited& e) {
      EXPECT_EQ(e.reason(), "court order 42");
      EXPECT_STREQ(e.what(), "Access Prohibited: court order 42");
    }
  }
  // No refused read may deliver any bytes before it throws.
  EXPECT_TRUE(out.bytes.empty());

  // A cached mutable node is checked again on every call; the cache keeps the real node.
  const NodePtr mutable_node = maker.create_from_cap(ssk_cap());
  EXPECT_FALSE(dynamic_cast<const ProhibitedNode*>(mutable_node.get()));
  // This call replaces the file, so from here on only the SSK storage index is listed and the CHK
  // entry is gone.
  blacklist_line(ssk_cap(), "takedown");
  const NodePtr now = maker.create_from_cap(ssk_cap());
  const auto* wrapped = dynamic_cast<const ProhibitedNode*>(now.get());
  ASSERT_TRUE(wrapped != nullptr);
  // The wrapper holds the node that is already cached, so the check happens on every call and the
  // cache keeps the real node.
  EXPECT_EQ(wrapped->wrapped(), mutable_node);
  EXPECT_EQ(now->get_write_uri(), ssk_cap());
  EXPECT_THROW(now->get_writekey(), FileProhibited);
  // The wrapped node itself is not restricted; only the handle returned while the entry is listed
  // refuses.
  EXPECT_EQ(mutable_node->get_writekey(), KEY);

  // Literal files have no storage index: nothing to look up. A removed file lifts it all.
  EXPECT_FALSE(dynamic_cast<const ProhibitedNode*>(maker.create_from_cap(literal_cap()).get()));
  std::filesystem::remove(dir.path() / BLACKLIST_FILE_NAME);
  // With the file gone, the still-held cached node comes back unwrapped.
  EXPECT_EQ(maker.create_from_cap(ssk_cap()), mutable_node);
  EXPECT_FALSE(dynamic_cast<const ProhibitedNode*>(maker.create_from_cap(chk_cap()).get()));
}

TEST_F(NodeMakerTest, ABlacklistThatCannotBeParsedFailsEveryNodeCreation) {
  // A line with a storage index but no reason makes the whole file unparseable.
  dir.write(BLACKLIST_FILE_NAME, util::si_b2a(std::string(16, 'x')) + "\n");  // no reason
  Blacklist blacklist(dir.path() / BLACKLIST_FILE_NAME);
  NodeMaker maker(parts(&blacklist));
  EXPECT_THROW(maker.create_from_cap(chk_cap()), BlacklistError);
  // The failure hits any cap that has a storage index, whether given as a write cap or as a read
  // cap.
  EXPECT_THROW(maker.create_from_cap(std::nullopt, verifier_cap()), BlacklistError);
  blacklist_line(chk_cap(), "fixed");
  EXPECT_TRUE(dynamic_cast<const ProhibitedNode*>(maker.create_from_cap(chk_cap()).get()));
  // After the fix, only the listed CHK is wrapped; the verifier cap is not prohibited by that
  // entry.
  EXPECT_FALSE(dynamic_cast<const ProhibitedNode*>(maker.create_from_cap(verifier_cap()).get()));
}

TEST_F(NodeMakerTest, CreatingMutableFilesAndDirectoriesIsNotAvailableYet) {
  NodeMaker maker(parts());
  EXPECT_THROW(run(maker.create_mutable_file("contents")), download::NotAvailableYet);
  EXPECT_THROW(run(maker.create_new_mutable_directory()), download::NotAvailableYet);
  Children children;
  children["a"] = Child{maker.create_from_cap(chk_cap()), std::make_shared<const nlohmann::json>(nlohmann::json::object())};
  EXPECT_THROW(run(maker.create_immutable_directory(children)), download::NotAvailableYet);
  // A child that carries an error is refused before anything else.
  children["bad"] = Child{maker.create_from_cap("x-new:write"), std::make_shared<const nlohmann::json>(nlohmann::json::object())};
  // The child that carries an error is reported before NotAvailableYet, so its
  // MustNotBeUnknownRWError is what comes out.
  EXPECT_THROW(run(maker.create_new_mutable_directory(children)), caps::MustNotBeUnknownRWError);
}

TEST(MutableFormatSetting, MDMFInAnyCaseElseSDMF) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"MDMF", MDMF_VERSION}, {"mdmf", MDMF_VERSION}, {"MdMf", MDMF_VERSION},
      {"SDMF", SDMF_VERSION}, {"", SDMF_VERSION},     {"mdmf ", SDMF_VERSION}};
  // Only "mdmf" in any letter case selects MDMF; anything else, including an empty string or a
  // trailing blank, selects SDMF.
  for (const auto& [value, expected] : cases) EXPECT_EQ(mutable_format_setting(value), expected) << value;
}

}  // namespace
}  // namespace ferrowind::nodemaker
