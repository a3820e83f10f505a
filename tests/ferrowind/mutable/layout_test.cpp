// The mutable share formats: both byte for byte against the offset tables (expected values
// are computed here from the tables, not by the code under test), the write proxies' one
// guarded slot write and their refusals, the read proxy's use of the bytes it holds, and
// every way a share from a server can be malformed.

#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/mutable/read_proxy.hpp"
#include "mutable_fixture.hpp"

#include <gtest/gtest.h>

namespace mutable_test {
namespace {

using ferrowind::testing::TempNodeDir;

// The same 20-byte node id goes to the storage server and to secrets_for in every write.
const std::string NODEID(20, 'n');

// Each test gets its own temporary node directory, a manual clock, an io_context and a local
// storage server; server is built in the constructor from dir and clock, which works only because
// both are declared before it.
class LayoutTest : public ::testing::Test {
 protected:
  LayoutTest() : server(std::make_shared<LocalStorageServer>(dir.path() / "storage", NODEID, clock)) {}

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::run_until_complete(io, std::move(task));
  }

  // Publishes share shnum of version v into the current slot. A given checkstring is set before
  // the pieces so the write is tested against it; without one the write lands only on an empty
  // share. first says whether the write happened, second holds what the read before the write
  // found, per share number.
  SlotWriteResult write(const VersionPieces& v, std::uint32_t shnum,
                        std::optional<std::string> checkstring = std::nullopt) {
    auto writer = make_writer(v, shnum, server, si, secrets_for(NODEID));
    if (checkstring) writer->set_checkstring(*checkstring);
    fill_writer(*writer, v, shnum);
    return run(writer->finish_publishing());
  }

  std::string stored(std::uint32_t shnum) { return server->slot_bytes(si, shnum); }

  // data is the bytes the proxy starts with; the round-trip test expects a proxy given the whole
  // share with everything = true never to read from the server.
  MDMFSlotReadProxy reader(std::string data = {}, bool everything = false, std::uint32_t shnum = 0) {
    return MDMFSlotReadProxy(server, si, shnum, std::move(data), everything);
  }

  // The next writes go to a slot of their own.
  void fresh_slot() { si = util::random_bytes(16); }

  const TestKeys& keys = TestKeys::get();
  TempNodeDir dir;
  runtime::ManualClock clock{1'700'000'000};
  asio::io_context io;
  std::shared_ptr<LocalStorageServer> server;
  // Starts as the keys' storage index; fresh_slot swaps in 16 random bytes so earlier writes do
  // not occupy the new slot.
  std::string si = keys.storage_index;
};

// A range running past the end records a test failure; substr then returns the shorter tail,
// throwing only if offset itself lies past the end.
std::string field(const std::string& bytes, std::size_t offset, std::size_t size) {
  EXPECT_LE(offset + size, bytes.size());
  return bytes.substr(offset, size);
}

std::string concat(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Each entry is its node number as 2 big-endian bytes followed by its hash, 34 bytes in all, the
// 34 per entry used in the offset arithmetic below.
std::string packed_chain(const ShareHashChain& chain) {
  std::string out;
  for (const auto& [node, hash] : chain) out += be(static_cast<std::uint64_t>(node), 2) + hash;
  return out;
}

// --- Byte-for-byte layouts -------------------------------------------------------------

struct MdmfCase {
  const char* what;
  int k, n;
  std::uint64_t segment_size, data_length;
  // expected_block is the segment size divided by k, rounded up (131073 / 3 = 43691);
  // expected_tail comes from the last segment's bytes (1 byte gives 1, 7 gives 3);
  // expected_share_data adds 16 salt bytes per block, so the three-segment row is 2 × 43707 + 17 =
  // 87431. With no segments the tail is never checked.
  std::uint64_t expected_segments, expected_block, expected_tail, expected_share_data;
};

// The share-data sizes in this table are worked out by hand from the format's rules.
const MdmfCase MDMF_CASES[] = {
    {"empty file", 3, 10, 131073, 0, 0, 43691, 43691, 0},
    {"three segments, 1-byte tail", 3, 10, 131073, 131073 * 2 + 1, 3, 43691, 1,
     2 * (43691 + 16) + 1 + 16},
    {"two whole segments", 3, 10, 30, 60, 2, 10, 10, 2 * (10 + 16)},
    {"one short segment", 3, 10, 300, 7, 1, 100, 3, 3 + 16},
    {"k = 1, N = 1", 1, 1, 64, 100, 2, 64, 36, (64 + 16) + 36 + 16},
};

// MDMF layout: a 123-byte header (version, seqnum, root hash, k, N, segment size, data length,
// then eight 8-byte offsets from 59), encrypted key, chain, signature and verification key packed
// from 123, zeros up to share data at 2167, the salted blocks, and the block hash tree to the end.
TEST_F(LayoutTest, MdmfShareBytesFollowTheTable) {
  for (const MdmfCase& c : MDMF_CASES) {
    SCOPED_TRACE(c.what);
    fresh_slot();
    const VersionPieces v = make_version(MDMF_VERSION, 5, c.k, c.n, c.segment_size, c.data_length);
    // The last share number, n - 1, is the one laid out.
    const std::uint32_t shnum = static_cast<std::uint32_t>(c.n - 1);
    const SlotWriteResult result = write(v, shnum);
    ASSERT_TRUE(result.first);
    const std::string share = stored(shnum);

    const std::uint64_t o_key = 123;
    const std::uint64_t o_chain = o_key + v.encprivkey.size();
    const std::uint64_t o_sig = o_chain + 34 * v.chains[shnum].size();
    const std::uint64_t o_vk = o_sig + v.signature.size();
    const std::uint64_t o_vk_end = o_vk + v.verification_key.size();
    // Share data starts at 2167 in every row whatever the sizes before it; only what follows the
    // share data moves with its size.
    const std::uint64_t o_data = 2167;
    const std::uint64_t o_tree = 2167 + c.expected_share_data;
    const std::uint64_t o_eof = o_tree + 32 * v.block_trees[shnum].size();
    ASSERT_EQ(share.size(), o_eof);

    EXPECT_EQ(field(share, 0, 1), std::string(1, '\x01'));
    EXPECT_EQ(field(share, 1, 8), be(5, 8));
    EXPECT_EQ(field(share, 9, 32), v.root_hash);
    EXPECT_EQ(field(share, 41, 1), be(static_cast<std::uint64_t>(c.k), 1));
    EXPECT_EQ(field(share, 42, 1), be(static_cast<std::uint64_t>(c.n), 1));
    EXPECT_EQ(field(share, 43, 8), be(c.segment_size, 8));
    EXPECT_EQ(field(share, 51, 8), be(c.data_length, 8));
    EXPECT_EQ(field(share, 59, 8), be(o_key, 8));
    EXPECT_EQ(field(share, 67, 8), be(o_chain, 8));
    EXPECT_EQ(field(share, 75, 8), be(o_sig, 8));
    EXPECT_EQ(field(share, 83, 8), be(o_vk, 8));
    EXPECT_EQ(field(share, 91, 8), be(o_vk_end, 8));
    EXPECT_EQ(field(share, 99, 8), be(o_data, 8));
    EXPECT_EQ(field(share, 107, 8), be(o_tree, 8));
    EXPECT_EQ(field(share, 115, 8), be(o_eof, 8));
    EXPECT_EQ(field(share, o_key, o_chain - o_key), v.encprivkey);
    EXPECT_EQ(field(share, o_chain, o_sig - o_chain), packed_chain(v.chains[shnum]));
    EXPECT_EQ(field(share, o_sig, o_vk - o_sig), v.signature);
    EXPECT_EQ(field(share, o_vk, o_vk_end - o_vk), v.verification_key);
    EXPECT_EQ(field(share, o_vk_end, 2167 - o_vk_end), std::string(2167 - o_vk_end, '\0'));
    for (std::uint64_t g = 0; g < c.expected_segments; ++g) {
      const auto& [salt, block] = v.blocks[shnum][g];
      EXPECT_EQ(block.size(), g + 1 == c.expected_segments ? c.expected_tail : c.expected_block);
      // Block g starts at 2167 plus g full salted blocks, salt first; the short tail changes only
      // the length, not where it starts.
      EXPECT_EQ(field(share, 2167 + (c.expected_block + 16) * g, 16 + block.size()), salt + block);
    }
    EXPECT_EQ(field(share, o_tree, o_eof - o_tree), concat(v.block_trees[shnum]));
    // The prefix the share signs is its first 59 bytes.
    EXPECT_EQ(field(share, 0, 59), v.prefix);
    // The write read the slot before writing: it held no share.
    EXPECT_EQ(result.second.count(shnum), 0u);
  }
}

struct SdmfCase {
  const char* what;
  int k, n;
  std::uint64_t data_length;
  std::uint64_t expected_segment_size, expected_block;
};

const SdmfCase SDMF_CASES[] = {
    {"empty file", 3, 10, 0, 0, 0},
    {"padded to k", 3, 10, 10, 12, 4},
    {"a multiple of k", 3, 10, 3000, 3000, 1000},
    {"one share", 1, 1, 17, 17, 17},
};

// SDMF layout: a 107-byte header whose offsets at 75, 79, 83, 87 (4 bytes) and 91, 99 (8 bytes)
// mark signature, chain, block hash tree, the single block, encrypted key and end; the
// verification key fills 107 up to the signature, with no padding anywhere.
TEST_F(LayoutTest, SdmfShareBytesFollowTheTable) {
  for (const SdmfCase& c : SDMF_CASES) {
    SCOPED_TRACE(c.what);
    fresh_slot();
    const VersionPieces v =
        make_version(SDMF_VERSION, 9, c.k, c.n, c.expected_segment_size, c.data_length);
    const std::uint32_t shnum = 0;
    ASSERT_TRUE(write(v, shnum).first);
    const std::string share = stored(shnum);
    const std::uint64_t o_sig = 107 + v.verification_key.size();
    const std::uint64_t o_chain = o_sig + v.signature.size();
    const std::uint64_t o_tree = o_chain + 34 * v.chains[shnum].size();
    const std::uint64_t o_data = o_tree + 32 * v.block_trees[shnum].size();
    const std::uint64_t o_key = o_data + c.expected_block;
    const std::uint64_t o_eof = o_key + v.encprivkey.size();
    ASSERT_EQ(share.size(), o_eof);
    EXPECT_EQ(field(share, 0, 1), std::string(1, '\0'));
    EXPECT_EQ(field(share, 1, 8), be(9, 8));
    EXPECT_EQ(field(share, 9, 32), v.root_hash);
    EXPECT_EQ(field(share, 41, 16), v.iv);
    EXPECT_EQ(field(share, 57, 1), be(static_cast<std::uint64_t>(c.k), 1));
    EXPECT_EQ(field(share, 58, 1), be(static_cast<std::uint64_t>(c.n), 1));
    EXPECT_EQ(field(share, 59, 8), be(c.expected_segment_size, 8));
    EXPECT_EQ(field(share, 67, 8), be(c.data_length, 8));
    EXPECT_EQ(field(share, 75, 4), be(o_sig, 4));
    EXPECT_EQ(field(share, 79, 4), be(o_chain, 4));
    EXPECT_EQ(field(share, 83, 4), be(o_tree, 4));
    EXPECT_EQ(field(share, 87, 4), be(o_data, 4));
    EXPECT_EQ(field(share, 91, 8), be(o_key, 8));
    EXPECT_EQ(field(share, 99, 8), be(o_eof, 8));
    EXPECT_EQ(field(share, 107, o_sig - 107), v.verification_key);
    EXPECT_EQ(field(share, o_sig, o_chain - o_sig), v.signature);
    EXPECT_EQ(field(share, o_chain, o_tree - o_chain), packed_chain(v.chains[shnum]));
    EXPECT_EQ(field(share, o_tree, o_data - o_tree), concat(v.block_trees[shnum]));
    // An empty file has no block, so the share data is empty and the key starts right at o_data.
    const std::string block = v.blocks[shnum].empty() ? "" : v.blocks[shnum][0].second;
    EXPECT_EQ(field(share, o_data, o_key - o_data), block);
    EXPECT_EQ(field(share, o_key, o_eof - o_key), v.encprivkey);
    // SDMF signs 75 bytes, 16 more than MDMF's 59 because of the IV at 41.
    EXPECT_EQ(field(share, 0, 75), v.prefix);

    // The whole-share functions agree with the bytes.
    EXPECT_EQ(pack_share(v.prefix, v.verification_key, v.signature, v.chains[shnum],
                         v.block_trees[shnum], block, v.encprivkey),
              share);
    const UnpackedShare u = unpack_share(share);
    EXPECT_EQ(u.seqnum, 9u);
    EXPECT_EQ(u.root_hash, v.root_hash);
    EXPECT_EQ(u.iv, v.iv);
    EXPECT_EQ(u.k, c.k);
    EXPECT_EQ(u.n, c.n);
    EXPECT_EQ(u.segment_size, c.expected_segment_size);
    EXPECT_EQ(u.data_length, c.data_length);
    EXPECT_EQ(u.verification_key, v.verification_key);
    EXPECT_EQ(u.signature, v.signature);
    EXPECT_EQ(u.share_hash_chain, v.chains[shnum]);
    EXPECT_EQ(u.block_hash_tree, v.block_trees[shnum]);
    EXPECT_EQ(u.share_data, block);
    EXPECT_EQ(u.encprivkey, v.encprivkey);
    const SdmfHeader h = unpack_header(share);
    EXPECT_EQ(h.offsets.at("EOF"), o_eof);
    EXPECT_EQ(h.offsets.at("signature"), o_sig);
  }
}

// The mutable chain holds what validates the share's leaf, never the leaf itself (an
// immutable share's chain includes it).
TEST_F(LayoutTest, ShareHashChainLeavesOutTheLeaf) {
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 30, 60);
  for (std::uint32_t shnum = 0; shnum < 10; ++shnum) {
    // With 16 leaves and the root at 0, leaves are nodes 15 to 30, each four levels below the
    // root, hence four entries.
    const std::size_t leaf = 15 + shnum;  // 16 leaf slots for 10 shares
    EXPECT_EQ(v.chains[shnum].count(static_cast<int>(leaf)), 0u);
    EXPECT_EQ(v.chains[shnum].size(), 4u);
    EXPECT_EQ(v.chains[shnum].count(0), 0u);  // nor the root
  }
}

TEST_F(LayoutTest, CheckstringsAndPrefixes) {
  const std::string root(32, 'R'), iv(16, 'I');
  // Version byte 0, 8-byte seqnum, 32-byte root and 16-byte IV make 57 bytes; the MDMF checkstring
  // has no IV and is 41.
  const std::string sdmf = pack_sdmf_checkstring(7, root, iv);
  EXPECT_EQ(sdmf, std::string(1, '\0') + be(7, 8) + root + iv);
  EXPECT_EQ(get_version_from_checkstring(sdmf), 0);
  EXPECT_EQ(unpack_sdmf_checkstring(sdmf).seqnum, 7u);
  EXPECT_EQ(unpack_sdmf_checkstring(sdmf).iv, iv);
  const std::string mdmf = pack_mdmf_checkstring(8, root);
  EXPECT_EQ(mdmf, std::string(1, '\1') + be(8, 8) + root);
  EXPECT_EQ(get_version_from_checkstring(mdmf), 1);
  EXPECT_EQ(unpack_mdmf_checkstring(mdmf).root_hash, root);
  // A prefix is the checkstring followed by k and N as single bytes, then segment size and data
  // length as 8 bytes each.
  EXPECT_EQ(pack_prefix(7, root, iv, 3, 10, 12, 10), sdmf + "\x03\x0a" + be(12, 8) + be(10, 8));
  EXPECT_EQ(pack_mdmf_prefix(8, root, 3, 10, 12, 10), mdmf + "\x03\x0a" + be(12, 8) + be(10, 8));
  // The arguments are section sizes and the result is running offsets from the end of the 107-byte
  // header: 107 + 294 = 401, then 657, 725, 757, 761 and 761 + 1216 = 1977 for the end.
  EXPECT_EQ(pack_offsets(294, 256, 68, 32, 4, 1216),
            be(401, 4) + be(657, 4) + be(725, 4) + be(757, 4) + be(761, 8) + be(1977, 8));
  // 40 bytes is one short of a 41-byte MDMF checkstring, and an empty string has no version byte
  // at all.
  EXPECT_THROW(unpack_mdmf_checkstring(mdmf.substr(0, 40)), BadShareError);
  EXPECT_THROW(get_version_from_checkstring(""), BadShareError);
}

// --- The read proxy ---------------------------------------------------------------------

TEST_F(LayoutTest, ReaderRoundTripsBothFormatsFromHeldBytesAndFromTheServer) {
  struct Case {
    const char* what;
    VersionPieces v;
  };
  // Three salted MDMF segments, empty files of both formats and a single-block SDMF share cover
  // each shape the block list can take.
  const Case cases[] = {
      {"MDMF three segments", make_version(MDMF_VERSION, 3, 3, 10, 131073, 131073 * 2 + 1)},
      {"MDMF empty", make_version(MDMF_VERSION, 1, 3, 10, 131073, 0)},
      {"SDMF", make_version(SDMF_VERSION, 4, 3, 10, 3000, 3000)},
      {"SDMF empty", make_version(SDMF_VERSION, 2, 3, 10, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_slot();
    const VersionPieces& v = c.v;
    const std::uint32_t shnum = 4;
    auto writer = make_writer(v, shnum, server, si, secrets_for(NODEID));
    fill_writer(*writer, v, shnum);
    ASSERT_TRUE(run(writer->finish_publishing()).first);
    const std::string share = stored(shnum);
    // The same answers are expected from a proxy holding the whole share and from one holding
    // nothing that must fetch every piece.
    for (bool held : {true, false}) {
      SCOPED_TRACE(held ? "held" : "from the server");
      MDMFSlotReadProxy r = held ? reader(share, true, shnum) : reader({}, false, shnum);
      // Reads are counted from here so the held case can show none happened.
      const int calls = server->readv_calls;
      EXPECT_EQ(run(r.is_sdmf()), v.format == SDMF_VERSION);
      EXPECT_EQ(run(r.get_seqnum()), v.seqnum);
      EXPECT_EQ(run(r.get_root_hash()), v.root_hash);
      EXPECT_EQ(run(r.get_encoding_parameters()),
                (EncodingParameters{v.k, v.n, v.segment_size, v.data_length}));
      for (std::size_t g = 0; g < v.blocks[shnum].size(); ++g) {
        const auto got = run(r.get_block_and_salt(g));
        EXPECT_EQ(got.first, v.blocks[shnum][g].second);
        EXPECT_EQ(got.second, v.blocks[shnum][g].first);
      }
      // One block past the last is refused rather than read.
      EXPECT_THROW(run(r.get_block_and_salt(v.blocks[shnum].size())), LayoutInvalid);
      EXPECT_EQ(run(r.get_blockhashes()), v.block_trees[shnum]);
      EXPECT_EQ(run(r.get_sharehashes()), v.chains[shnum]);
      EXPECT_EQ(run(r.get_encprivkey()), v.encprivkey);
      EXPECT_EQ(run(r.get_signature()), v.signature);
      EXPECT_EQ(run(r.get_verification_key()), v.verification_key);
      EXPECT_EQ(run(r.get_prefix()), v.prefix);
      // An SDMF writer can report an empty checkstring, as the refusal test shows; the expected
      // one is then packed from seqnum, root hash and IV.
      EXPECT_EQ(run(r.get_checkstring()), writer->get_checkstring().empty()
                                              ? pack_sdmf_checkstring(v.seqnum, v.root_hash, v.iv)
                                              : writer->get_checkstring());
      // The reader's version record is the writer's: same offsets, same prefix.
      EXPECT_EQ(run(r.get_verinfo()), writer->get_verinfo());
      if (held) {
        EXPECT_EQ(server->readv_calls, calls);
      }
    }
    EXPECT_EQ(run(reader({}, false, shnum).get_prefix(true)), v.prefix);
  }
}

TEST_F(LayoutTest, SdmfVerificationKeyIsReadFromOffset107) {
  const VersionPieces v = make_version(SDMF_VERSION, 1, 3, 10, 12, 10);
  ASSERT_TRUE(write(v, 0).first);
  const std::string share = stored(0);
  // The signature offset is the 4-byte big-endian field at 75.
  const std::uint64_t signature_offset = std::stoull(std::to_string(
      (static_cast<unsigned char>(share[75]) << 24) | (static_cast<unsigned char>(share[76]) << 16) |
      (static_cast<unsigned char>(share[77]) << 8) | static_cast<unsigned char>(share[78])));
  EXPECT_EQ(signature_offset, 107 + v.verification_key.size());
  // Only the bytes from 107 to the signature offset: a reader holding exactly those answers.
  MDMFSlotReadProxy r = reader(share.substr(0, signature_offset), false);
  EXPECT_EQ(run(r.get_verification_key()), share.substr(107, signature_offset - 107));
  EXPECT_EQ(server->readv_calls, 0);
}

// The first 2000 bytes cover header, key, chain and signature, so those answers need no read; the
// verification key crosses 2000, and block 1 lies past 2167.
TEST_F(LayoutTest, ReaderWithTwoThousandBytesAsksTheServerOnlyPastThem) {
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 131073, 131073 * 2 + 1);
  ASSERT_TRUE(write(v, 0).first);
  MDMFSlotReadProxy r = reader(stored(0).substr(0, 2000), false);
  EXPECT_EQ(run(r.get_verinfo()).seqnum, 1u);
  EXPECT_EQ(run(r.get_encprivkey()), v.encprivkey);
  EXPECT_EQ(run(r.get_sharehashes()), v.chains[0]);
  EXPECT_EQ(run(r.get_signature()), v.signature);
  EXPECT_EQ(server->readv_calls, 0);
  // With a 1216-byte key and a chain of four entries the verification key ends at 2025.
  const std::uint64_t vk_offset = 123 + v.encprivkey.size() + 34 * 4 + v.signature.size();
  ASSERT_LT(vk_offset, 2000u);
  ASSERT_GT(vk_offset + v.verification_key.size(), 2000u);
  EXPECT_EQ(run(r.get_verification_key()), v.verification_key);
  ASSERT_EQ(server->readv_calls, 1);
  // The key that crosses 2000 is fetched whole in one read from its own offset, not just the part
  // past 2000.
  EXPECT_EQ(server->readvs.back(), (storage::ReadVector{{vk_offset, v.verification_key.size()}}));
  EXPECT_EQ(run(r.get_block_and_salt(1)).first, v.blocks[0][1].second);
  ASSERT_EQ(server->readv_calls, 2);
  // Block 1 starts one salted block after 2167, at 2167 + (43691 + 16), and a single read takes
  // its 16-byte salt and 43691-byte block together.
  EXPECT_EQ(server->readvs.back(), (storage::ReadVector{{2167 + 43707, 16 + 43691}}));
}

TEST_F(LayoutTest, EmptyNeededSetsReadNothing) {
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 30, 60);
  ASSERT_TRUE(write(v, 0).first);
  MDMFSlotReadProxy r = reader();
  // Asking for no hashes returns nothing and reads nothing, even with no bytes held.
  EXPECT_TRUE(run(r.get_blockhashes(std::set<std::uint64_t>{})).empty());
  EXPECT_TRUE(run(r.get_sharehashes(std::set<std::uint64_t>{})).empty());
  EXPECT_EQ(server->readv_calls, 0);
}

// --- Guarded writes ---------------------------------------------------------------------

TEST_F(LayoutTest, WritersTestTheSlotBeforeWriting) {
  for (int format : {MDMF_VERSION, SDMF_VERSION}) {
    SCOPED_TRACE(format == MDMF_VERSION ? "MDMF" : "SDMF");
    // SDMF's segment size is its 60-byte data length, already a multiple of k = 3.
    const std::uint32_t shnum = format == MDMF_VERSION ? 1 : 2;
    const std::uint64_t segment = format == MDMF_VERSION ? 30 : 60;
    const VersionPieces first = make_version(format, 1, 3, 10, segment, 60, 1);
    const VersionPieces second = make_version(format, 2, 3, 10, segment, 60, 2);
    // The length of the slot's checkstring that a refused write reports: 41 for MDMF, 57 for SDMF.
    const std::size_t cs_length = format == MDMF_VERSION ? 41 : 57;
    const std::string first_cs = format == MDMF_VERSION
                                     ? pack_mdmf_checkstring(1, first.root_hash)
                                     : pack_sdmf_checkstring(1, first.root_hash, first.iv);

    // No checkstring: the write tests (0, 1, "") and so lands only in an empty slot.
    ASSERT_TRUE(write(first, shnum).first);
    // last_write keeps the test vector of the latest write to this share.
    const auto& test = server->last_write.at(shnum).test;
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(test[0].offset, 0u);
    EXPECT_EQ(test[0].length, 1u);
    EXPECT_EQ(test[0].specimen, "");
    const std::string before = stored(shnum);
    // The second version, again without a checkstring, meets a slot that now holds a share:
    // refused, with the first version's checkstring in the answer and the bytes untouched.
    const SlotWriteResult refused = write(second, shnum);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second.at(shnum).at(0), first_cs);
    EXPECT_EQ(refused.second.at(shnum).at(0).size(), cs_length);
    EXPECT_EQ(stored(shnum), before);

    // A stale checkstring is refused; the one in the slot lets the write through.
    EXPECT_FALSE(write(second, shnum, std::string(cs_length, 'x')).first);
    EXPECT_EQ(stored(shnum), before);
    EXPECT_TRUE(write(second, shnum, first_cs).first);
    // The first byte is the format value itself, followed by seqnum 2 as 8 big-endian bytes.
    EXPECT_EQ(stored(shnum).substr(0, 9), std::string(1, static_cast<char>(format)) + be(2, 8));
  }
}

// Whether a publish must split its shares over several calls (and so in two rounds) is
// decided from this size before any share is made: it must be what the writer writes.
TEST_F(LayoutTest, MdmfShareSizeIsWhatTheWriterWrites) {
  struct Case {
    int k;
    std::uint64_t segment_size;
    std::uint64_t data_length;
  };
  // Empty data, one byte, exactly one segment, three segments with a 1-byte tail, five full
  // segments at k = 1, and 17 segments with a 7-byte tail at k = 2.
  const Case cases[] = {{3, 30, 0}, {3, 30, 1}, {3, 30, 30}, {3, 30, 61}, {1, 36, 36 * 5}, {2, 10, 10 * 17 - 3}};
  std::uint32_t shnum = 0;  // a share of its own for each case
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.segment_size) + " " + std::to_string(c.data_length));
    const VersionPieces v = make_version(MDMF_VERSION, 1, c.k, 10, c.segment_size, c.data_length);
    // Each case needs a share number not yet written, since a write with no checkstring lands only
    // where no share is.
    ASSERT_TRUE(write(v, shnum).first);
    EXPECT_EQ(stored(shnum).size(), mdmf_share_size(c.k, c.segment_size, c.data_length));
    ++shnum;
  }
}

TEST_F(LayoutTest, MdmfWriterAfterItsFirstWriteTestsItsOwnCheckstring) {
  const VersionPieces v = make_version(MDMF_VERSION, 3, 3, 10, 30, 60);
  // The numbers match v's seqnum 3, k = 3, N = 10, segment size 30 and data length 60.
  MDMFSlotWriteProxy w({0, server, keys.storage_index, secrets_for(NODEID), 3, 3, 10, 30, 60});
  // Before any root hash is put, the checkstring carries 32 zero bytes in its place.
  EXPECT_EQ(w.get_checkstring(), pack_mdmf_checkstring(3, std::string(32, '\0')));
  fill_writer(w, v, 0);
  ASSERT_TRUE(run(w.finish_publishing()).first);
  // The checkstring went last, after the rest of the share.
  const auto& data = server->last_write.at(0).data;
  EXPECT_EQ(data.back(), (std::pair<std::uint64_t, std::string>{0, w.get_checkstring()}));
  // A second publish changing only a block and the verification key is tested against the
  // checkstring with v's real root hash, and its last data write is no longer at offset 0.
  w.put_block(v.blocks[0][0].second, 0, v.blocks[0][0].first);
  w.put_verification_key(v.verification_key);
  ASSERT_TRUE(run(w.finish_publishing()).first);
  EXPECT_EQ(server->last_write.at(0).test.at(0).specimen, pack_mdmf_checkstring(3, v.root_hash));
  EXPECT_NE(server->last_write.at(0).data.back().first, 0u);
}

// --- Refusals of the writers -------------------------------------------------------------

TEST_F(LayoutTest, MdmfWriterRefusesPiecesOutOfOrderOrOfTheWrongSize) {
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 30, 70);  // 3 segments, tail 4
  using Step = std::function<void(MDMFSlotWriteProxy&)>;
  // The steps are the pieces in the order a valid share needs: key, chain, root hash, signature,
  // verification key; a case runs its listed steps, then the action that must fail.
  const Step key = [&](auto& w) { w.put_encprivkey(v.encprivkey); };
  const Step chain = [&](auto& w) { w.put_sharehashes(v.chains[0]); };
  const Step root = [&](auto& w) { w.put_root_hash(v.root_hash); };
  const Step sig = [&](auto& w) { w.put_signature(v.signature); };
  const Step vk = [&](auto& w) { w.put_verification_key(v.verification_key); };
  struct Case {
    const char* what;
    std::vector<Step> before;
    Step action;
    const char* text;
  };
  // With three segments there is no segment 3; 9 bytes is not the 10-byte block; the last segment
  // needs a 4-byte block, not 10; a verification key of 2167 - 123 - key size bytes after chain
  // and signature would end past the share data.
  const Case cases[] = {
      {"segment past the end", {}, [&](auto& w) { w.put_block(std::string(4, 'b'), 3, std::string(16, 's')); },
       "I won't overwrite the block hash tree"},
      {"short salt", {}, [&](auto& w) { w.put_block(std::string(10, 'b'), 0, "salt"); }, "16 bytes"},
      {"wrong block size", {}, [&](auto& w) { w.put_block(std::string(9, 'b'), 0, std::string(16, 's')); },
       "I was given the wrong size block to write"},
      {"full-size tail", {}, [&](auto& w) { w.put_block(std::string(10, 'b'), 2, std::string(16, 's')); },
       "I was given the wrong size block to write"},
      {"key after chain", {key, chain}, key,
       "You can't put the encrypted private key after putting the share hash chain"},
      {"chain before key", {}, chain, "You must put the block hash tree before putting the share hash chain"},
      {"chain after signature", {key, chain, root, sig}, chain,
       "You must write the share hash chain before you write the signature"},
      {"short root hash", {}, [&](auto& w) { w.put_root_hash("short"); },
       "hashes and salts must be exactly 32 bytes"},
      {"signable without root", {}, [&](auto& w) { w.get_signable(); },
       "You need to set the root hash before getting something to sign"},
      {"signature before chain", {root}, sig,
       "You must put the share hash chain before putting the signature"},
      {"signature before root", {key, chain}, sig,
       "You must complete the signed prefix before computing a signature"},
      {"signature after key", {key, chain, root, sig, vk}, sig,
       "You can't put the signature after the verification key"},
      {"key before signature", {key, chain, root}, vk,
       "You must put the signature before you can put the verification key"},
      {"key past 2167", {key, chain, root, sig},
       [&](auto& w) { w.put_verification_key(std::string(2167 - 123 - v.encprivkey.size(), 'k')); },
       "past the share data at 2167"},
      {"publish before key", {key, chain, root, sig},
       [&](auto& w) { runtime::run_until_complete(io, w.finish_publishing()); },
       "You must put the verification key before you can publish the offsets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh writer per case, so only the case's own steps come before its action.
    MDMFSlotWriteProxy w({0, server, keys.storage_index, secrets_for(NODEID), 1, 3, 10, 30, 70});
    for (const Step& s : c.before) s(w);
    try {
      c.action(w);
      ADD_FAILURE() << "accepted";
    } catch (const LayoutInvalid& e) {
      // Only a fragment of the message is compared.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // Every refusal came before any byte reached the server.
  EXPECT_EQ(server->write_calls, 0);

  // Creation checks.
  auto make = [&](std::uint32_t shnum, int k, int n, std::uint64_t segsize) {
    MDMFSlotWriteProxy w({shnum, server, keys.storage_index, secrets_for(NODEID), 1, k, n, segsize, 70});
  };
  // Share 10 is out of range with N = 10, a 31-byte segment is not a multiple of k = 3, and k = 0
  // is refused; share 9, the last valid number, is accepted.
  EXPECT_THROW(make(10, 3, 10, 30), LayoutInvalid);
  EXPECT_THROW(make(0, 3, 10, 31), LayoutInvalid);
  EXPECT_THROW(make(0, 0, 10, 30), LayoutInvalid);
  EXPECT_NO_THROW(make(9, 3, 10, 30));
}

TEST_F(LayoutTest, SdmfWriterRefusals) {
  auto make = [&](std::uint64_t segsize, std::uint64_t datalen) {
    return SDMFSlotWriteProxy({0, server, keys.storage_index, secrets_for(NODEID), 1, 3, 10, segsize, datalen});
  };
  EXPECT_THROW(make(10, 10), LayoutInvalid);  // not rounded up to k
  SDMFSlotWriteProxy w = make(12, 10);
  // A 12-byte segment with k = 3 gives one 4-byte block: segment 1, a 5-byte block and a 15-byte
  // salt are refused.
  EXPECT_THROW(w.put_block(std::string(4, 'b'), 1, std::string(16, 's')), LayoutInvalid);
  EXPECT_THROW(w.put_block(std::string(5, 'b'), 0, std::string(16, 's')), LayoutInvalid);
  EXPECT_THROW(w.put_block(std::string(4, 'b'), 0, std::string(15, 's')), LayoutInvalid);
  // Nothing can be signed before a root hash is put, and the checkstring is still empty.
  EXPECT_THROW(w.get_signable(), LayoutInvalid);
  EXPECT_EQ(w.get_checkstring(), "");
  w.put_block(std::string(4, 'b'), 0, std::string(16, 's'));
  EXPECT_THROW(run(w.finish_publishing()), LayoutInvalid);  // pieces missing
  EXPECT_EQ(server->write_calls, 0);
}

// A real 2048-bit public key in DER is 294 bytes, two more than the room reserved for it;
// the share still fits because the end of the key stays before 2167.
TEST_F(LayoutTest, RealVerificationKeyLongerThanItsRoomIsAccepted) {
  EXPECT_EQ(keys.pubkey_der.size(), 294u);
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 30, 60);
  EXPECT_TRUE(write(v, 0).first);
  EXPECT_EQ(run(reader().get_verification_key()), keys.pubkey_der);
}

// --- Malformed shares ---------------------------------------------------------------------

TEST_F(LayoutTest, UnpackShareFailures) {
  const VersionPieces v = make_version(SDMF_VERSION, 1, 3, 10, 12, 10);
  const std::string share = pack_share(v.prefix, v.verification_key, v.signature, v.chains[0],
                                       v.block_trees[0], v.blocks[0][0].second, v.encprivkey);
  // The encrypted key is the last SDMF section, so it starts its own size back from the end.
  const std::uint64_t key_offset = share.size() - v.encprivkey.size();

  std::string mdmf = share;
  // unpack_share reads only version 0, so the version byte 1 alone makes it refuse.
  mdmf[0] = '\1';
  EXPECT_EQ(ferrowind::testing::failure_text<UnknownVersionError>([&] { unpack_share(mdmf); }),
            "got mutable share version 1, but I only understand version 0");

  // One byte short: the error carries the full share size and where the encrypted key lies and how
  // long it is.
  try {
    unpack_share(share.substr(0, share.size() - 1));
    ADD_FAILURE() << "short share accepted";
  } catch (const NeedMoreDataError& e) {
    EXPECT_EQ(e.needed_bytes, share.size());
    EXPECT_EQ(e.encprivkey_offset, key_offset);
    EXPECT_EQ(e.encprivkey_length, v.encprivkey.size());
    EXPECT_EQ(std::string(e.what()), "<NeedMoreDataError (" + std::to_string(share.size()) + " bytes)>");
  }

  // A chain one byte longer (the tree starts one byte later), a tree one byte longer.
  auto shifted = [&](std::size_t field, const std::string& extra_after) {
    const std::string& item = extra_after;
    (void)item;
    std::string s = pack_share(v.prefix, v.verification_key, v.signature, v.chains[0],
                               v.block_trees[0], v.blocks[0][0].second, v.encprivkey);
    // Move every offset from `field` on by one and put a byte in.
    const std::size_t positions[] = {75, 79, 83, 87};
    std::size_t insert_at = 0;
    for (std::size_t p : positions) {
      if (p < field) continue;
      std::uint32_t value = (static_cast<unsigned char>(s[p]) << 24) | (static_cast<unsigned char>(s[p + 1]) << 16) |
                            (static_cast<unsigned char>(s[p + 2]) << 8) | static_cast<unsigned char>(s[p + 3]);
      // insert_at takes the offset before it is raised, so the byte lands at the old start of the
      // section named by field.
      if (p == field) insert_at = value;
      s.replace(p, 4, be(value + 1, 4));
    }
    for (std::size_t p : {91, 99}) {
      std::uint64_t value = 0;
      for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(s[p + static_cast<std::size_t>(i)]);
      s.replace(p, 8, be(value + 1, 8));
    }
    // The insert is at or past 107, so the header keeps its byte positions.
    s.insert(insert_at, "x");
    return s;
  };
  // A byte at the old tree start (offset at 83) lengthens the chain before it to 34m + 1 bytes;
  // one at the old share-data start (87) lengthens the tree to 32m + 1.
  EXPECT_EQ(ferrowind::testing::failure_text<BadShareError>([&] { unpack_share(shifted(83, "")); }),
            "hash chain is " + std::to_string(34 * v.chains[0].size() + 1) + " bytes, not multiple of 34");
  EXPECT_EQ(ferrowind::testing::failure_text<BadShareError>([&] { unpack_share(shifted(87, "")); }),
            "block_hash_tree is " + std::to_string(32 * v.block_trees[0].size() + 1) +
                " bytes, not multiple of 32");
  // An empty share and a 100-byte one, shorter than the 107-byte header, are both refused.
  EXPECT_THROW(unpack_share(""), BadShareError);
  EXPECT_THROW(unpack_share(share.substr(0, 100)), BadShareError);
}

// Puts `value` as a big-endian field into `share`.
std::string with_field(std::string share, std::size_t offset, std::uint64_t value, int width) {
  // share is taken by value, so the caller's copy stays intact.
  share.replace(offset, static_cast<std::size_t>(width), be(value, width));
  return share;
}

// Moves every MDMF offset from the one at `from` on by `by`.
std::string moved(std::string share, std::size_t from, std::uint64_t by) {
  // MDMF offsets are 8-byte fields from 59 to 115, and each from `from` on gains by; moved(good,
  // 67, 10000) pushes the chain and all after it 10000 further, so the key between 123 and the
  // chain reads as 10000 bytes longer.
  for (std::size_t at = from; at < 123; at += 8) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(share[at + i]);
    share = with_field(share, at, value + by, 8);
  }
  return share;
}

TEST_F(LayoutTest, ReaderRefusesMalformedShares) {
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 30, 70);
  ASSERT_TRUE(write(v, 0).first);
  const std::string good = stored(0);
  const std::uint64_t eof = good.size();
  struct Case {
    const char* what;
    std::string share;
    const char* kind;  // "unknown", "layout", "bad"
    const char* text;
  };
  // Chain offset 100 falls before the key at 123; EOF at eof - 1 leaves the tree one byte short of
  // whole hashes; a signature offset of 123 + key + 33 leaves a 33-byte chain.
  const Case cases[] = {
      {"version 2", with_field(good, 0, 2, 1), "unknown",
       "You asked me to read mutable file version 2, but I only understand 0 and 1"},
      {"empty", "", "bad", "the share is empty"},
      {"short header", good.substr(0, 122), "bad", "MDMF header needs 123 bytes"},
      {"k = 0", with_field(good, 41, 0, 1), "layout", "1 <= k <= N"},
      {"N below k", with_field(good, 42, 2, 1), "layout", "1 <= k <= N"},
      {"segment size 0", with_field(good, 43, 0, 8), "layout", "segment size of 0"},
      {"offsets out of order", with_field(good, 67, 100, 8), "layout", "out of order"},
      {"share data larger than the parameters say", with_field(good, 51, 10000, 8), "layout",
       "the parameters say"},
      {"huge EOF", with_field(good, 115, ~std::uint64_t{0}, 8), "layout", "block hash tree is"},
      {"tree not whole hashes", with_field(good, 115, eof - 1, 8), "bad", "not multiple of 32"},
      {"chain not whole entries", with_field(good, 75, 123 + v.encprivkey.size() + 33, 8), "bad",
       "not multiple of 34"},
      {"long encrypted private key", moved(good, 67, 10000), "layout",
       "encrypted private key is"},
  };
  // Tested in this order, so an error of more than one of these types is named by the first that
  // fits.
  auto kind_of = [](const std::exception& e) -> std::string {
    if (dynamic_cast<const UnknownVersionError*>(&e)) return "unknown";
    if (dynamic_cast<const LayoutInvalid*>(&e)) return "layout";
    if (dynamic_cast<const BadShareError*>(&e)) return "bad";
    return "other";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything comes from the held bytes, and the first refusal ends the sequence.
    MDMFSlotReadProxy r = reader(c.share, true);
    std::string got_kind, got_text;
    try {
      run(r.get_verinfo());
      run(r.get_blockhashes());
      run(r.get_sharehashes());
      run(r.get_encprivkey());
      run(r.get_signature());
      run(r.get_verification_key());
      // This 70-byte version with 30-byte segments has three segments.
      for (std::uint64_t g = 0; g < 3; ++g) run(r.get_block_and_salt(g));
    } catch (const std::exception& e) {
      got_kind = kind_of(e);
      got_text = e.what();
    }
    EXPECT_EQ(got_kind, c.kind) << got_text;
    EXPECT_NE(got_text.find(c.text), std::string::npos) << got_text;
  }
  // None of the malformed shares led the proxy to ask the server.
  EXPECT_EQ(server->readv_calls, 0);
}

TEST_F(LayoutTest, ReaderRefusesServerAnswersThatDoNotFitTheRequest) {
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 30, 70);
  ASSERT_TRUE(write(v, 0).first);
  struct Case {
    const char* what;
    std::function<void(storage::SlotReadResult&)> rewrite;
    const char* text;
  };
  const Case cases[] = {
      {"another share only", [](auto& r) { r = {{7, {"x"}}}; }, "no data for shnum 0"},
      {"two pieces for one range", [](auto& r) { r[0].push_back("x"); }, "got 2 vectors, not 1"},
      {"more bytes than asked", [](auto& r) { r[0][0] += "x"; }, "more bytes than asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // rewrite_answer edits the server's reply before the proxy sees it: answering for share 7
    // only, adding a second piece for the one range, or appending a byte.
    server->rewrite_answer = c.rewrite;
    // The proxy holds nothing, so get_verinfo must read and meets the edited answer.
    MDMFSlotReadProxy r = reader();
    EXPECT_NE(ferrowind::testing::failure_text<BadShareError>([&] { run(r.get_verinfo()); }).find(c.text),
              std::string::npos);
  }
}

// Every single-byte change and every truncation of the header area of real shares of both
// formats: each read answers or fails with a BadShareError kind, and never asks the server
// for more than the limits allow.
TEST_F(LayoutTest, DamagedHeadersGiveBadShareErrorsOnly) {
  for (int format : {MDMF_VERSION, SDMF_VERSION}) {
    fresh_slot();
    // SDMF gets 72-byte segments, the 70-byte data length rounded up to a multiple of 3.
    const VersionPieces v = make_version(format, 1, 3, 10, format == MDMF_VERSION ? 30 : 72, 70);
    ASSERT_TRUE(write(v, 3).first);
    const std::string good = stored(3);
    std::vector<std::string> variants;
    // Each of the first 123 bytes XORed with three masks gives 369 damaged shares per format;
    // truncations every 97 bytes, starting with the empty string, follow.
    for (std::size_t i = 0; i < 123; ++i) {
      for (unsigned char x : {0x01, 0x80, 0xff}) {
        std::string s = good;
        s[i] = static_cast<char>(static_cast<unsigned char>(s[i]) ^ x);
        variants.push_back(s);
      }
    }
    for (std::size_t n = 0; n < good.size(); n += 97) variants.push_back(good.substr(0, n));
    for (const std::string& s : variants) {
      for (bool everything : {true, false}) {
        // Built with a null server; each operation may answer or throw BadShareError, and any
        // other exception fails the test.
        MDMFSlotReadProxy r(nullptr, keys.storage_index, 3, s, everything);
        auto attempt = [&](auto&& op) {
          try {
            op();
          } catch (const BadShareError&) {
          }
        };
        attempt([&] { run(r.get_verinfo()); });
        attempt([&] { run(r.get_blockhashes()); });
        attempt([&] { run(r.get_sharehashes()); });
        attempt([&] { run(r.get_encprivkey()); });
        attempt([&] { run(r.get_signature()); });
        attempt([&] { run(r.get_verification_key()); });
        attempt([&] { run(r.get_block_and_salt(0)); });
        attempt([&] { run(r.get_block_and_salt(2)); });
        attempt([&] { run(r.get_prefix(true)); });
      }
      // unpack_share reads only SDMF, so only SDMF variants go through it.
      if (format == SDMF_VERSION) {
        try {
          unpack_share(s);
        } catch (const BadShareError&) {
        }
      }
    }
  }
}

TEST(Verinfo, EqualityTakesOffsetsAsAMapAndOrderIsTheTupleOrder) {
  // The same offsets entered in another order compare equal because offsets compare as a map;
  // changing one value makes them differ.
  Verinfo a;
  a.seqnum = 2;
  a.root_hash = std::string(32, 'a');
  a.offsets.emplace("EOF", 10);
  a.offsets.emplace("signature", 5);
  Verinfo b = a;
  b.offsets.clear();
  b.offsets.emplace("signature", 5);
  b.offsets.emplace("EOF", 10);
  EXPECT_EQ(a, b);
  b.offsets["EOF"] = 11;
  EXPECT_NE(a, b);
  // seqnum is compared before root hash, so seqnum 3 is greater whatever its root; with equal
  // seqnums the root of 'b' bytes is greater than the one of 'a' bytes.
  Verinfo newer = a;
  newer.seqnum = 3;
  newer.root_hash = std::string(32, '\0');
  EXPECT_LT(a, newer);
  Verinfo greater_root = a;
  greater_root.root_hash = std::string(32, 'b');
  EXPECT_LT(a, greater_root);
}

}  // namespace
}  // namespace mutable_test
