/*
 * Runs the immutable-file encoder end to end against in-memory share buckets. encode() connects an
 * Encoder to one MemoryBucket per share through write proxies sized from the encoder's own
 * parameters, runs the upload on the test's io_context, and returns the buckets, cap, placed
 * shares and UEB. verify() reads every placed share back through ReadBucketProxy and recomputes
 * the ciphertext, segment hashes, UEB fields, block trees and share-hash chain on its own, then
 * decodes and decrypts the file from chosen k-share subsets. Buckets can be set to fail from a
 * given call on, and RecordingStatus keeps status texts and progress so their order can be
 * checked. The last tests cover UEB packing and parsing by themselves.
 */
#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/immutable/encode.hpp"
#include "ferrowind/immutable/upload_errors.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace asio = boost::asio;
using namespace ferrowind;
using namespace ferrowind::immutable;

// The AES key for every upload here; verify() encrypts with it as well and expects the storage
// index hashed from it.
const std::string KEY = "0123456789abcdef";

// A share kept in memory. It can be told to fail from its n-th call (writes and close,
// counted from 0) on, as a server that disconnects mid-upload does; answers to writes come on
// a later turn of the loop, as remote ones do.
class MemoryBucket : public IBucketWriter, public IBucketReader {
 public:
  // The failure decision is made before the post, so calls are counted in the order they are made.
  // The error, like a successful answer, only arrives on a later turn of the loop.
  asio::awaitable<void> write(std::uint64_t offset, std::string data) override {
    bool fail = failing();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (fail) throw std::runtime_error("connection lost");
    // A write past the end grows the buffer first; resize zero-fills any gap before offset.
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    bytes.replace(offset, data.size(), data);
  }
  // close counts as a call just like a write, so fail_from_call can land on it.
  asio::awaitable<void> close() override {
    if (failing()) throw std::runtime_error("connection lost");
    closed = true;
    co_return;
  }
  asio::awaitable<void> abort() override {
    aborted = true;
    co_return;
  }
  // A read that starts at or past the end gives an empty string; substr clips a read that runs
  // over the end.
  asio::awaitable<std::string> read(std::uint64_t offset, std::uint64_t length) override {
    if (offset >= bytes.size()) co_return std::string();
    co_return bytes.substr(offset, length);
  }
  asio::awaitable<void> advise_corrupt_share(std::string) override { co_return; }

  // With fail_from_call left at -1 the short-circuit skips the increment, so calls only counts on
  // armed buckets. Once armed, every call from number fail_from_call on fails: with 3, calls 3, 4,
  // 5 and so on all fail.
  bool failing() { return fail_from_call >= 0 && calls++ >= fail_from_call; }

  std::string bytes;
  int calls = 0;
  int fail_from_call = -1;
  bool closed = false, aborted = false;
};

class RecordingStatus : public IUploadStatus {
 public:
  // on_status runs synchronously inside the encoder's status call, which lets a test act at the
  // moment a given text appears.
  void set_status(std::string text) override {
    texts.push_back(text);
    if (on_status) on_status(text);
  }
  void set_progress(int phase, double value) override {
    // Every progress report the encoder makes is expected to use phase 2.
    EXPECT_EQ(phase, 2);
    progress.push_back(value);
  }
  std::vector<std::string> texts;
  std::vector<double> progress;
  std::function<void(const std::string&)> on_status;
};

// Deterministic bytes from an mt19937 seeded with seed; each value is truncated to a char.
std::string random_data(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

// Everything encode() hands back: one bucket per share in share order, the resulting cap, the
// share numbers placed, the UEB data, and the UEB size the encoder reported before the upload.
struct Upload {
  std::vector<std::shared_ptr<MemoryBucket>> buckets;
  std::shared_ptr<const caps::CHKFileVerifierURI> cap;
  std::set<ShareNum> placed;
  UriExtension ueb;
  std::uint64_t ueb_size_before = 0;
};

class EncoderTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // A worker pool of one thread, given to every Encoder the fixture makes.
  runtime::WorkerPool worker{1};
  RecordingStatus status;
  std::vector<std::shared_ptr<MemoryBucket>> all_buckets;

  // Encodes through one in-memory bucket per share, share i on server "server-<i>". Buckets
  // may be prepared to fail before the upload starts.
  Upload encode(std::unique_ptr<IUploadable> source, EncodingParameters parameters,
                const std::function<void(Upload&)>& prepare = {},
                const std::function<void(Encoder&)>& with_encoder = {}) {
    Upload upload;
    // Each call builds a new Encoder that reports into the fixture's shared status object.
    Encoder encoder(io.get_executor(), worker, &status);
    encoder.set_encrypted_uploadable(
        std::make_shared<EncryptedUploadable>(std::move(source), KEY, parameters));
    // The UEB size is read before any shareholders exist, because the write proxies below need it
    // to lay out each share. After the upload it must be unchanged, which is checked at the end.
    upload.ueb_size_before = encoder.get_uri_extension_size();
    const auto share_size = std::get<std::uint64_t>(encoder.get_param("share_size"));
    const auto block_size = std::get<std::uint64_t>(encoder.get_param("block_size"));
    const auto segments = std::get<std::uint64_t>(encoder.get_param("num_segments"));
    Landlords landlords;
    ShareMap servermap;
    for (int i = 0; i < parameters.total_shares; ++i) {
      auto bucket = std::make_shared<MemoryBucket>();
      upload.buckets.push_back(bucket);
      std::string server = "server-" + std::to_string(i);
      // Share i's proxy gets its bucket, the name server-i twice, and the share size, block size,
      // segment count, share-hash chain length and UEB size the encoder reported.
      landlords[i] = make_write_bucket_proxy(
          io.get_executor(), bucket, server, server, share_size, block_size, segments,
          share_hash_entry_count(static_cast<std::uint64_t>(parameters.total_shares)),
          upload.ueb_size_before);
      // Each share maps to its own single server, so ten shares mean ten servers toward the happy
      // count.
      servermap[i].insert(server);
    }
    // The hooks run before set_shareholders, so a prepared failure is armed before the first write
    // and the encoder's address is known before start().
    if (prepare) prepare(upload);
    if (with_encoder) with_encoder(encoder);
    encoder.set_shareholders(std::move(landlords), std::move(servermap));
    upload.cap = runtime::run_until_complete(io, encoder.start());
    upload.placed = encoder.get_shares_placed();
    upload.ueb = encoder.get_uri_extension_data();
    EXPECT_EQ(encoder.get_uri_extension_size(), upload.ueb_size_before);
    // The cap's UEB hash must be the hash of the packed UEB the encoder built.
    EXPECT_EQ(encoder.get_uri_extension_hash(), upload.cap->uri_extension_hash());
    return upload;
  }

  // Reads every surviving share back and checks it against what an independent computation
  // over the plaintext gives; then decodes the file from each of `subsets`.
  void verify(const Upload& upload, const std::string& plaintext, EncodingParameters p,
              const std::vector<std::vector<int>>& subsets) {
    const std::uint64_t size = plaintext.size();
    const std::uint64_t k = static_cast<std::uint64_t>(p.needed_shares);
    const std::uint64_t S = p.segment_size;
    // Ceiling division, then the tail. For 10000 bytes with S = 4000 and k = 2 this gives 3
    // segments and a 2000-byte tail. For SEVEN_SEGMENTS with S = 900000 and k = 3 it gives a
    // 100-byte tail, padded up to 102 on the next line. An empty file has no segments but takes a
    // full S as its tail.
    const std::uint64_t segments = size == 0 ? 0 : (size + S - 1) / S;
    const std::uint64_t tail = size == 0 ? S : (size % S == 0 ? S : size % S);
    const std::uint64_t padded_tail = (tail + k - 1) / k * k;
    auto encryptor = crypto::aes::create_encryptor(KEY);
    // The ciphertext is computed here with the same key, apart from the encoder, and is hashed
    // segment by segment below.
    const std::string ciphertext = crypto::aes::encrypt_data(encryptor, plaintext);

    std::vector<std::string> segment_hashes;
    for (std::uint64_t s = 0; s < segments; ++s) {
      segment_hashes.push_back(util::crypttext_segment_hash(ciphertext.substr(s * S, S)));
    }
    crypto::HashTree crypttext_tree(segment_hashes);
    std::vector<std::string> crypttext_nodes;
    // All nodes of the crypttext tree, in the tree's own index order, to compare with what each
    // share stores.
    for (std::size_t i = 0; i < crypttext_tree.size(); ++i) crypttext_nodes.push_back(crypttext_tree[i]);

    ASSERT_EQ(*upload.cap->get_storage_index(), util::storage_index_hash(KEY));
    EXPECT_EQ(upload.cap->needed_shares(), k);
    EXPECT_EQ(upload.cap->total_shares(), static_cast<std::uint64_t>(p.total_shares));
    EXPECT_EQ(upload.cap->get_size(), size);

    std::string share_root_hash;
    std::map<int, std::vector<std::string>> blocks_by_share;
    // Only placed shares are read, so a bucket that failed and was aborted is left out.
    for (int shnum : upload.placed) {
      SCOPED_TRACE("share " + std::to_string(shnum));
      const auto& bucket = upload.buckets[static_cast<std::size_t>(shnum)];
      EXPECT_TRUE(bucket->closed);
      ReadBucketProxy reader(bucket, "server", "si",
                             {static_cast<std::uint64_t>(p.total_shares), segments});
      std::string packed;
      std::vector<std::string> crypttext_hashes, block_hashes;
      std::vector<std::pair<int, std::string>> chain;
      std::vector<std::string> blocks;
      // This asks for block 0's hashes; the size check below expects the whole stored block tree
      // back.
      std::set<int> any_block{0};
      runtime::run_until_complete(io, [&]() -> asio::awaitable<void> {
        packed = co_await reader.get_uri_extension();
        crypttext_hashes = co_await reader.get_crypttext_hashes();
        block_hashes = co_await reader.get_block_hashes(any_block);
        chain = co_await reader.get_share_hashes();
        for (std::uint64_t s = 0; s < segments; ++s) {
          // Each block is S/k bytes and the last is the padded tail over k. For SEVEN_SEGMENTS
          // that means 300000-byte blocks and a 34-byte tail block.
          std::uint64_t length = s + 1 == segments ? padded_tail / k : S / k;
          blocks.push_back(co_await reader.get_block_data(s, S / k, length));
        }
      }());
      EXPECT_EQ(util::uri_extension_hash(packed), upload.cap->uri_extension_hash());
      // Every share stores the same packed UEB, and its length equals the size the proxies were
      // given.
      EXPECT_EQ(packed.size(), upload.ueb_size_before);

      // The UEB, field by field and in order.
      UriExtension ueb = unpack_extension(packed);
      std::vector<std::string> keys;
      for (const auto& [key, value] : ueb) keys.push_back(key);
      // The keys come back in alphabetical order, the order packing writes them.
      EXPECT_EQ(keys, (std::vector<std::string>{"codec_name", "codec_params", "crypttext_hash",
                                                "crypttext_root_hash", "needed_shares",
                                                "num_segments", "segment_size", "share_root_hash",
                                                "size", "tail_codec_params", "total_shares"}));
      EXPECT_EQ(ueb_bytes(ueb, "codec_name"), "crs");
      EXPECT_EQ(ueb_bytes(ueb, "codec_params"),
                std::to_string(S) + "-" + std::to_string(k) + "-" + std::to_string(p.total_shares));
      // The tail codec params use the padded tail. For the million-byte file that is 82491-3-10
      // for an 82489-byte tail.
      EXPECT_EQ(ueb_bytes(ueb, "tail_codec_params"), std::to_string(padded_tail) + "-" +
                                                         std::to_string(k) + "-" +
                                                         std::to_string(p.total_shares));
      EXPECT_EQ(ueb_bytes(ueb, "crypttext_hash"), util::crypttext_hash(ciphertext));
      EXPECT_EQ(ueb_bytes(ueb, "crypttext_root_hash"), crypttext_tree.root());
      EXPECT_EQ(ueb_number(ueb, "needed_shares"), k);
      EXPECT_EQ(ueb_number(ueb, "num_segments"), segments);
      EXPECT_EQ(ueb_number(ueb, "segment_size"), S);
      EXPECT_EQ(ueb_number(ueb, "size"), size);
      EXPECT_EQ(ueb_number(ueb, "total_shares"), static_cast<std::uint64_t>(p.total_shares));
      EXPECT_EQ(ueb, upload.ueb);
      // The first share read fixes the share root hash; every other share must carry the same one.
      if (share_root_hash.empty()) share_root_hash = ueb_bytes(ueb, "share_root_hash");
      EXPECT_EQ(ueb_bytes(ueb, "share_root_hash"), share_root_hash);

      EXPECT_EQ(crypttext_hashes, crypttext_nodes);

      // The block tree is over the blocks actually stored.
      std::vector<std::string> leaves;
      for (const auto& block : blocks) leaves.push_back(util::block_hash(block));
      crypto::HashTree block_tree(leaves);
      ASSERT_EQ(block_hashes.size(), block_tree.size());
      for (std::size_t i = 0; i < block_tree.size(); ++i) EXPECT_EQ(block_hashes[i], block_tree[i]);

      // The chain ties the block tree's root to the share root hash.
      crypto::IncompleteHashTree share_tree(static_cast<std::uint64_t>(p.total_shares));
      std::map<std::size_t, std::string> given;
      given[0] = share_root_hash;
      for (const auto& [index, hash] : chain) given[static_cast<std::size_t>(index)] = hash;
      EXPECT_EQ(chain.size(), share_hash_entry_count(static_cast<std::uint64_t>(p.total_shares)));
      EXPECT_NO_THROW(share_tree.set_hashes(given));
      // The leaf for this share number must equal the root of the block tree built from its stored
      // blocks, which ties the blocks to the UEB.
      EXPECT_EQ(share_tree.node(share_tree.get_leaf_index(static_cast<std::size_t>(shnum))),
                block_tree.root());
      blocks_by_share[shnum] = std::move(blocks);
    }

    for (const auto& subset : subsets) {
      SCOPED_TRACE("decoding from a subset starting with share " + std::to_string(subset[0]));
      std::string decoded;
      for (std::uint64_t s = 0; s < segments; ++s) {
        const bool is_tail = s + 1 == segments;
        crypto::CRSDecoder decoder;
        // The tail segment is decoded with padded_tail as its size and every other segment with S.
        decoder.set_params(is_tail ? padded_tail : S, p.needed_shares, p.total_shares);
        std::vector<std::string_view> blocks;
        // Blocks are taken in subset order and the same order is passed as share numbers, so an
        // unsorted subset such as {9, 4, 0} still decodes.
        for (int shnum : subset) blocks.push_back(blocks_by_share.at(shnum)[s]);
        for (const auto& piece : decoder.decode(blocks, subset)) decoded += piece;
      }
      // Trimming to the file size drops the tail padding, for example the 2 bytes that pad
      // SEVEN_SEGMENTS' 100-byte tail to 102.
      decoded.resize(size);
      auto decryptor = crypto::aes::create_decryptor(KEY);
      EXPECT_EQ(crypto::aes::decrypt_data(decryptor, decoded), plaintext);
    }
  }
};

// One upload size with its maximum segment size; k, happy and n default to 3, 7 and 10.
struct SizeCase {
  const char* name;
  std::uint64_t size;
  std::uint64_t max_segment_size;
  int k = 3, happy = 7, n = 10;
  // Sets of k shares to decode the file from.
  std::vector<std::vector<int>> subsets = {{0, 1, 2}, {7, 8, 9}, {9, 4, 0}, {2, 5, 8}};
};

class EncodeSizes : public EncoderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EncodeSizes, EveryShareChecksOutAndAnyKSharesGiveTheFileBack) {
  // Seeding with the size gives each case its own data.
  const SizeCase c = GetParam();
  std::string plaintext = random_data(c.size, static_cast<unsigned>(c.size));
  // S is computed by segment_size_for from the size, k and the maximum.
  EncodingParameters p{c.k, c.happy, c.n, segment_size_for(c.size, c.k, c.max_segment_size)};
  Upload upload = encode(std::make_unique<MemoryUploadable>(plaintext), p);
  // With no failures, every one of the n shares is placed.
  EXPECT_EQ(upload.placed.size(), static_cast<std::size_t>(c.n));
  verify(upload, plaintext, p, c.subsets);
}

// The case names become test suffixes. The cases cover an empty file, one byte, exact and partial
// segments, tails that need padding, several worker batches, and one- and two-share layouts.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EncodeSizes,
    ::testing::Values(SizeCase{"Empty", 0, 4096}, SizeCase{"OneByte", 1, 4096},
                      SizeCase{"ExactlyOneSegment", 4095, 4095},
                      SizeCase{"SeveralWholeSegments", 4 * 3000, 3000},
                      SizeCase{"TailOfOneByte", 2 * 3000 + 1, 3000},
                      SizeCase{"TailNeedingPadding", 3 * 3000 + 1000, 3000},
                      SizeCase{"SmallerThanMaxSegment", 1000, DEFAULT_MAX_SEGMENT_SIZE},
                      SizeCase{"MillionBytes", 1000000, DEFAULT_MAX_SEGMENT_SIZE},
                      // The worker prepares segments in batches of about 1 MiB of input.
                      SizeCase{"SeveralWorkerBatches", 800 * 3000 + 7, 3000},
                      SizeCase{"SegmentsLargerThanABatch", 2500000, 1200000},
                      // One share: its share-hash chain is the root alone, (0, root).
                      SizeCase{"OneShare", 10000, 4096, 1, 1, 1, {{0}}},
                      SizeCase{"OneShareOneSegment", 1000, 4096, 1, 1, 1, {{0}}},
                      SizeCase{"OneShareEmpty", 0, 4096, 1, 1, 1, {{0}}},
                      SizeCase{"TwoSharesEitherSuffices", 10000, 4096, 1, 1, 2, {{0}, {1}}},
                      SizeCase{"TwoSharesBothNeeded", 10001, 4096, 2, 2, 2, {{0, 1}, {1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderTest, MillionByteFileHasTheDocumentedSizesAndUebText) {
  std::string plaintext = random_data(1000000, 7);
  EncodingParameters p{3, 7, 10, segment_size_for(plaintext.size(), 3, DEFAULT_MAX_SEGMENT_SIZE)};
  // This encoder has no status object, so every status text checked below comes from the upload
  // run by encode().
  Encoder encoder(io.get_executor(), worker);
  encoder.set_encrypted_uploadable(std::make_shared<EncryptedUploadable>(
      std::make_unique<MemoryUploadable>(plaintext), KEY, p));
  // For 1000000 bytes there are 8 segments of 131073 bytes, since 7 * 131073 = 917511 leaves an
  // 82489-byte tail, padded to 82491 for k = 3. Blocks are 131073 / 3 = 43691 bytes, so a share
  // holds 7 * 43691 + 82491 / 3 = 305837 + 27497 = 333334 bytes.
  EXPECT_EQ(std::get<std::uint64_t>(encoder.get_param("segment_size")), 131073u);
  EXPECT_EQ(std::get<std::uint64_t>(encoder.get_param("num_segments")), 8u);
  EXPECT_EQ(std::get<std::uint64_t>(encoder.get_param("block_size")), 43691u);
  EXPECT_EQ(std::get<std::uint64_t>(encoder.get_param("share_size")), 333334u);
  EXPECT_EQ(std::get<std::string>(encoder.get_param("serialized_params")), "131073-3-10");
  EXPECT_EQ(std::get<ShareCounts>(encoder.get_param("share_counts")), (ShareCounts{3, 7, 10}));
  EXPECT_EQ(std::get<std::string>(encoder.get_param("storage_index")), util::storage_index_hash(KEY));
  EXPECT_THROW(encoder.get_param("bogus"), std::invalid_argument);
  EXPECT_EQ(encoder.get_uri_extension_size(), 326u);
  EXPECT_EQ(ueb_bytes(encoder.get_uri_extension_data(), "tail_codec_params"), "82491-3-10");

  Upload upload = encode(std::make_unique<MemoryUploadable>(plaintext), p);
  // The UEB sits at the end of each share, so its 326 packed bytes are the last 326 bytes of
  // bucket 0.
  std::string packed = upload.buckets[0]->bytes.substr(upload.buckets[0]->bytes.size() - 326);
  // Each field is name:length:value followed by a comma; in codec_params:11:131073-3-10, the 11
  // counts the value's characters.
  EXPECT_EQ(packed.rfind("codec_name:3:crs,codec_params:11:131073-3-10,crypttext_hash:32:", 0), 0u);
  EXPECT_NE(packed.find("num_segments:1:8,segment_size:6:131073,"), std::string::npos);
  EXPECT_NE(packed.find("size:7:1000000,tail_codec_params:10:82491-3-10,total_shares:2:10,"),
            std::string::npos);
  // The last field written is total_shares, the alphabetically last key.
  EXPECT_EQ(packed.size() - packed.rfind(",total_shares:2:10,"), std::string(",total_shares:2:10,").size());

  // Status texts in order, progress never going back.
  EXPECT_EQ(status.texts.front(), "Starting shareholders");
  // The text right after Starting shareholders names segment 1, so segment numbering is one-based.
  EXPECT_EQ(status.texts[1], "Sending segment 1 of 8");
  std::vector<std::string> closing(status.texts.end() - 7, status.texts.end());
  EXPECT_EQ(closing, (std::vector<std::string>{"Finishing hashes", "Sending Crypttext Hash Tree",
                                               "Sending Subshare Hash Trees",
                                               "Sending Share Hash Trees", "Sending URI Extensions",
                                               "Closing Shareholders", "Finished"}));
  EXPECT_TRUE(std::is_sorted(status.progress.begin(), status.progress.end()));
  EXPECT_DOUBLE_EQ(status.progress.back(), 1.0);
}

TEST_F(EncoderTest, FileSourceEncodesTheFileOnDisk) {
  // The process id in the name keeps separate test processes apart; the file is removed right
  // after encoding.
  auto path = std::filesystem::temp_directory_path() /
              ("encode_test_" + std::to_string(::getpid()));
  std::string plaintext = random_data(10000, 3);
  std::ofstream(path, std::ios::binary) << plaintext;
  // k = 2, happy 3, n = 4 with S = 4000 gives three segments, the last of 2000 bytes, which needs
  // no padding.
  EncodingParameters p{2, 3, 4, 4000};
  Upload upload = encode(std::make_unique<FileUploadable>(path), p);
  std::filesystem::remove(path);
  verify(upload, plaintext, p, {{0, 1}, {2, 3}, {3, 0}});
}

TEST(FileUploadable, MissingFileAndFileThatShrinksAreSourceErrors) {
  EXPECT_THROW(FileUploadable("/nonexistent/file"), UploadSourceError);
  // A directory is refused in the same way as a missing file.
  EXPECT_THROW(FileUploadable("/"), UploadSourceError);
  auto path = std::filesystem::temp_directory_path() / ("shrink_" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << std::string(100, 'x');
  FileUploadable source(path);
  // The file shrinks to 50 bytes after the source was created, and a 100-byte read then fails
  // instead of coming back short.
  std::filesystem::resize_file(path, 50);
  std::string buffer(100, '\0');
  EXPECT_THROW(source.read_into(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), 100)),
               UploadSourceError);
  std::filesystem::remove(path);
}

// Segments this large go to the worker one per batch, and their blocks of 300000 bytes leave
// the write proxies one call each (smaller writes are combined): calls 0 to 5 carry the
// header and blocks 0 to 5, call 6 the 34-byte tail block, the hash regions and the UEB,
// call 7 is the close.
constexpr std::uint64_t SEVEN_SEGMENTS = 6 * 900000 + 100;
constexpr std::uint64_t LARGE_SEGMENT = 900000;

TEST_F(EncoderTest, LosingOneShareholderMidUploadStillSucceeds) {
  std::string plaintext = random_data(SEVEN_SEGMENTS, 11);
  EncodingParameters p{3, 7, 10, LARGE_SEGMENT};
  Upload upload = encode(std::make_unique<MemoryUploadable>(plaintext), p, [](Upload& u) {
    // Bucket 4 fails from its call 3 on, the write carrying block 3 in the layout above. The other
    // nine shares still meet happy = 7.
    u.buckets[4]->fail_from_call = 3;
  });
  EXPECT_EQ(upload.placed, (std::set<ShareNum>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(upload.buckets[4]->aborted);
  EXPECT_FALSE(upload.buckets[4]->closed);
  // The subsets avoid share 4, whose writes stopped partway.
  verify(upload, plaintext, p, {{0, 1, 2}, {9, 5, 3}});
}

// Where the writers break: a failure surfaces at the next call into the share's pipeline,
// which may be a block, a hash region or the close.
class LosingTooMany : public EncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(LosingTooMany, FailsWithTheUnhappinessTextAndAbortsEveryWriter) {
  std::string plaintext = random_data(SEVEN_SEGMENTS, 12);
  EncodingParameters p{3, 7, 10, LARGE_SEGMENT};
  // The parameter is the first failing call: 0 is the header and block 0, 3 is block 3, 6 is the
  // tail block with the hash regions and UEB, and 7 is the close.
  const int fail_from = GetParam();
  try {
    encode(std::make_unique<MemoryUploadable>(plaintext), p, [&](Upload& u) {
      // Losing four of ten single-share servers leaves six, which is under happy = 7 and gives the
      // "only 6 server(s)" text.
      for (int i : {1, 3, 5, 7}) u.buckets[static_cast<std::size_t>(i)]->fail_from_call = fail_from;
      // The buckets are kept in the fixture because encode() throws and its Upload never comes
      // back.
      for (const auto& bucket : u.buckets) all_buckets.push_back(bucket);
    });
    FAIL() << "the upload succeeded";
  } catch (const UploadUnhappinessError& e) {
    EXPECT_STREQ(e.what(),
                 "shares could be placed on only 6 server(s) such that any 3 of them have enough "
                 "shares to recover the file, but we were asked to place shares on at least 7 "
                 "such servers.: connection lost");
  }
  // Late failures surface at the close step, where the others may already have closed; the
  // abort still reaches every writer.
  for (const auto& bucket : all_buckets) EXPECT_TRUE(bucket->aborted);
  // The failing buckets never close, because their close either failed or was never reached.
  for (int i : {1, 3, 5, 7}) EXPECT_FALSE(all_buckets[static_cast<std::size_t>(i)]->closed);
  EXPECT_EQ(status.texts.back(), "Failed");
}

INSTANTIATE_TEST_SUITE_P(FailurePoints, LosingTooMany, ::testing::Values(0, 3, 6, 7));

TEST_F(EncoderTest, AbortDuringUploadFailsTheNextSegmentAndAbortsEveryWriter) {
  // Ten segments in batches of four (about 4 MiB of blocks each): the status names the first
  // segment of each batch as it is sent.
  std::string plaintext = random_data(10 * 300000 - 5000, 13);
  // 2995000 bytes with S = 300000 make 10 segments, the last of 295000 bytes. With batches of
  // four, the texts name segments 1, 5 and 9.
  EncodingParameters p{3, 7, 10, 300000};
  Encoder* running = nullptr;
  status.on_status = [&](const std::string& text) {
    // abort() runs from inside the status callback while the batch starting at segment 5 is being
    // sent. running is set by the with_encoder hook before start().
    if (text == "Sending segment 5 of 10") running->abort();
  };
  // The buckets are copied out in the prepare hook, since the throwing encode() returns no Upload.
  std::vector<std::shared_ptr<MemoryBucket>> buckets;
  EXPECT_THROW(encode(
                   std::make_unique<MemoryUploadable>(plaintext), p,
                   [&](Upload& u) { buckets = u.buckets; },
                   [&](Encoder& encoder) { running = &encoder; }),
               UploadAborted);
  EXPECT_EQ(std::count(status.texts.begin(), status.texts.end(), "Sending segment 5 of 10"), 1);
  // The batch starting at segment 9 is never sent, and the abort reaches every writer before any
  // close.
  EXPECT_EQ(std::count(status.texts.begin(), status.texts.end(), "Sending segment 9 of 10"), 0);
  for (const auto& bucket : buckets) {
    EXPECT_TRUE(bucket->aborted);
    EXPECT_FALSE(bucket->closed);
  }
}

TEST_F(EncoderTest, SharesWithoutWritersStillCountInTheShareTree) {
  // Only shares 0..6 are held; the share root hash must still cover all ten.
  std::string plaintext = random_data(5000, 14);
  EncodingParameters p{3, 7, 10, 3000};
  // A full ten-share upload of the same plaintext and key, kept for its UEB hash.
  Upload full = encode(std::make_unique<MemoryUploadable>(plaintext), p);
  Encoder encoder(io.get_executor(), worker);
  encoder.set_encrypted_uploadable(std::make_shared<EncryptedUploadable>(
      std::make_unique<MemoryUploadable>(plaintext), KEY, p));
  Landlords landlords;
  ShareMap servermap;
  for (int i = 0; i < 7; ++i) {
    std::string server = "server-" + std::to_string(i);
    // 1667, 1000 and 2 are what this upload needs. 5000 bytes at S = 3000 and k = 3 make 2
    // segments and 1000-byte blocks; the 2000-byte tail pads to 2001, giving a 667-byte block, so
    // each share is 1000 + 667 = 1667 bytes.
    landlords[i] = make_write_bucket_proxy(io.get_executor(), std::make_shared<MemoryBucket>(), server,
                                           server, 1667, 1000, 2, 5, encoder.get_uri_extension_size());
    servermap[i].insert(server);
  }
  encoder.set_shareholders(std::move(landlords), std::move(servermap));
  auto cap = runtime::run_until_complete(io, encoder.start());
  // The same UEB hash means the share root hash was computed over all ten shares, whether or not
  // they have writers.
  EXPECT_EQ(cap->uri_extension_hash(), full.cap->uri_extension_hash());
  // Only the seven shares with writers count as placed.
  EXPECT_EQ(encoder.get_shares_placed().size(), 7u);
}

std::string sample_ueb() {
  UriExtension fields;
  // The fields are inserted in a different order from the one they are packed in.
  fields.emplace("codec_name", std::string("crs"));
  fields.emplace("size", std::uint64_t{1000000});
  fields.emplace("crypttext_hash", std::string(32, '\x01'));
  return pack_extension(fields);
}

TEST(UriExtension, PacksInKeyOrderAndRoundTrips) {
  std::string packed = sample_ueb();
  // Fields are packed alphabetically by key as key:length:value, with the length counting bytes,
  // so the 32 raw hash bytes carry a length of 32 whatever their content.
  EXPECT_EQ(packed, "codec_name:3:crs,crypttext_hash:32:" + std::string(32, '\x01') +
                        ",size:7:1000000,");
  UriExtension back = unpack_extension(packed);
  EXPECT_EQ(ueb_number(back, "size"), 1000000u);
  EXPECT_EQ(ueb_bytes(back, "codec_name"), "crs");
  EXPECT_EQ(pack_extension(back), packed);
  // Unknown keys are kept; numeric keys become numbers only for the five known ones.
  UriExtension extra = unpack_extension("future_key:2:12,size:1:5,");
  EXPECT_EQ(ueb_bytes(extra, "future_key"), "12");
  EXPECT_EQ(ueb_number(extra, "size"), 5u);
  // ueb_number on a key that is absent throws FormatError.
  EXPECT_THROW(ueb_number(extra, "num_segments"), util::FormatError);
  EXPECT_TRUE(unpack_extension("").empty());
}

TEST(UriExtension, ReadableFormShowsHashesInBase32AndTheUebHash) {
  std::string packed = sample_ueb();
  // The readable form base32-encodes hash fields and adds a UEB_hash entry computed over the
  // packed bytes.
  UriExtension readable = unpack_extension_readable(packed);
  EXPECT_EQ(ueb_bytes(readable, "crypttext_hash"), util::b2a(std::string(32, '\x01')));
  EXPECT_EQ(ueb_bytes(readable, "UEB_hash"), util::b2a(util::uri_extension_hash(packed)));
  EXPECT_EQ(ueb_bytes(readable, "codec_name"), "crs");
}

TEST(UriExtension, MalformedBlocksAreFormatErrors) {
  // The cases are: a missing final comma, a wrong separator, a bare or cut-off key, a non-numeric
  // or negative length, a length longer than the data, a non-numeric size, text after the last
  // comma, a size beyond 64 bits, and a length one past the largest 64-bit value.
  for (std::string bad : {"size:7:1000000", "size:7:1000000;", "size", "size:", "size:x:1,",
                          "size:-1:1,", "size:99:short,", "size:3:abc,", "size:1:5,tail",
                          "size:20:99999999999999999999,", "size:18446744073709551616:x,"}) {
    EXPECT_THROW(unpack_extension(bad), util::FormatError) << bad;
  }
}

}  // namespace
