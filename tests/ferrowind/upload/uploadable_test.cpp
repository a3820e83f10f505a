// Byte sources of an upload: their encoding parameters, their keys (random, or convergent
// from one pass over the file), the encrypted view the encoder reads, a file that changes
// under the upload, and literal uploads.

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/immutable/uploadable.hpp"
#include "ferrowind/upload/uploadable.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/errors.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind;
using namespace ferrowind::upload;
using immutable::UploadSourceError;

// Convergence secret of 32 bytes shared by the tests; the 32-byte run of 't' used further down
// serves as a second, different secret.
const std::string SECRET(32, 's');

// The seeded mt19937 makes the bytes the same on every run for a given seed, and each 32-bit
// output is narrowed to its low byte.
std::string random_data(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Each test gets a fresh io_context, a one-worker pool and an empty list of temporary files, which
// the destructor deletes.
class UploadableTest : public testing::Test {
 protected:
  // Drives the asynchronous key request on io until it completes, so the test sees either the key
  // or the exception that the request raised.
  std::string key_of(const std::shared_ptr<Uploadable>& uploadable) {
    return runtime::run_until_complete(io, uploadable->get_encryption_key(worker));
  }
  // Wraps the uploadable in the encrypting view and runs prepare() to completion; after that, the
  // key and storage index can be read without waiting, as the keystream test does.
  std::shared_ptr<EncryptAnUploadable> prepared(std::shared_ptr<Uploadable> uploadable,
                                                std::shared_ptr<UploadStatus> status = nullptr) {
    auto encrypted = std::make_shared<EncryptAnUploadable>(std::move(uploadable));
    // The status is attached before prepare() so that prepare can report the storage index into
    // it.
    if (status) encrypted->set_upload_status(status);
    runtime::run_until_complete(io, encrypted->prepare(worker));
    return encrypted;
  }
  // The name joins the process id with the number of files made so far, so names stay apart within
  // one test and between test processes running at once.
  fs::path temp_file(const std::string& contents) {
    fs::path path = fs::temp_directory_path() /
                    ("upload_test_" + std::to_string(::getpid()) + "_" + std::to_string(files.size()));
    std::ofstream(path, std::ios::binary) << contents;
    files.push_back(path);
    return path;
  }
  ~UploadableTest() override {
    for (const auto& path : files) fs::remove(path);
  }

  boost::asio::io_context io;
  runtime::WorkerPool worker{1};
  std::vector<fs::path> files;
};

// Fixed inputs run through both layers of settings; the first case shows the unset values are k=3,
// happy=7, N=10.
TEST_F(UploadableTest, EncodingParametersFromDefaultsAndOwnSettings) {
  struct Case {
    std::uint64_t size;
    EncodingDefaults defaults, own;
    immutable::EncodingParameters expected;
  };
  const Case cases[] = {
      // The segment size is the next multiple of k above the maximum segment size.
      {1000000, {}, {}, {3, 7, 10, 131073}},
      {1000000, {{"k", 4}, {"n", 8}, {"happy", 5}}, {}, {4, 5, 8, 131072}},
      // A small file: its own size, rounded up to k.
      {56, {{"k", 3}, {"happy", 7}, {"n", 10}, {"max_segment_size", 131072}}, {}, {3, 7, 10, 57}},
      // Parameters of the uploadable override the defaults key by key.
      {1000, {{"k", 3}, {"n", 10}}, {{"k", 2}, {"max_segment_size", 100}}, {2, 7, 10, 100}},
      {0, {}, {}, {3, 7, 10, 0}},
  };
  // The small-file case traced: 56 bytes is below the 131072 maximum, so the segment size is the
  // file size rounded up to a multiple of k=3, which is 57 = 19 × 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A null secret gives a random key; the parameters are the same either way.
    auto uploadable = Data(std::string(c.size, 'x'), std::nullopt);
    uploadable->set_default_encoding_parameters(c.defaults);
    // Own settings are applied after the defaults and win for each key they name; keys they do not
    // name fall back to the defaults.
    uploadable->set_encoding_parameters(c.own);
    const auto p = uploadable->get_all_encoding_parameters();
    EXPECT_EQ(p.needed_shares, c.expected.needed_shares);
    EXPECT_EQ(p.happy, c.expected.happy);
    EXPECT_EQ(p.total_shares, c.expected.total_shares);
    EXPECT_EQ(p.segment_size, c.expected.segment_size);
  }
}

// Bad parameters surface only when the key is asked for, and with the same text whether the key is
// random or convergent.
TEST_F(UploadableTest, InvalidParametersFailWithTheKeyDerivationTexts) {
  struct Case {
    EncodingDefaults defaults;
    std::string message;
  };
  const Case cases[] = {
      {{{"k", 4}, {"n", 3}, {"happy", 3}}, "k > n not allowed; k = 4, n = 3"},
      {{{"k", 0}, {"n", 3}, {"happy", 1}}, "k, n < 1 not allowed; k = 0, n = 3"},
      {{{"k", 3}, {"n", 257}, {"happy", 7}}, "k, n > 256 not allowed; k = 3, n = 257"},
      {{{"k", 3}, {"n", 10}, {"happy", 11}}, "happy must be between 1 and n; happy = 11, n = 10"},
      {{{"k", 3}, {"n", 10}, {"happy", 0}}, "happy must be between 1 and n; happy = 0, n = 10"},
      {{{"max_segment_size", 0}}, "max_segment_size must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (bool convergent : {false, true}) {
      auto uploadable = Data(std::string(1000, 'x'), convergent ? std::optional(SECRET) : std::nullopt);
      uploadable->set_default_encoding_parameters(c.defaults);
      try {
        key_of(uploadable);
        // Reached only if key_of returned a key.
        ADD_FAILURE() << "no failure";
      } catch (const util::InvalidValueError& e) {
        // Matched as a substring, so the error may carry further text around the expected message.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(UploadableTest, ConvergentKeyHashesTheWholeFileWithSecretAndParameters) {
  // Several 64 KiB reads and a short last one; 1,000,000 bytes use S = 131073.
  const std::string data = random_data(1000000, 1);
  // A fresh uploadable is built for every call, so no key is reused between the comparisons below.
  auto key = [&](const std::string& bytes, const std::string& secret, EncodingDefaults d) {
    auto uploadable = Data(bytes, secret);
    uploadable->set_default_encoding_parameters(d);
    return key_of(uploadable);
  };
  const std::string base = key(data, SECRET, {});
  // Agrees with the one-shot convergence hash under the unset parameters: k=3, N=10, S=131073.
  EXPECT_EQ(base, util::convergence_hash(3, 10, 131073, data, SECRET));
  EXPECT_EQ(base.size(), 16u);
  // Same bytes, secret and parameters give the same key.
  EXPECT_EQ(key(data, SECRET, {}), base);
  EXPECT_NE(key(data, std::string(32, 't'), {}), base);
  EXPECT_NE(key(data, SECRET, {{"k", 4}}), base);
  EXPECT_NE(key(data, SECRET, {{"max_segment_size", 65536}}), base);
  std::string changed = data;
  // Flipping the lowest bit of the last byte changes the key, which shows that the short final
  // read is hashed.
  changed[999999] ^= 1;
  EXPECT_NE(key(changed, SECRET, {}), base);
  // happy is not part of the key.
  EXPECT_EQ(key(data, SECRET, {{"happy", 5}}), base);

  // A file source gives the same key as the bytes in memory, and reads from the start after.
  const fs::path path = temp_file(data);
  auto from_file = FileName(path, SECRET);
  from_file->set_default_encoding_parameters({});
  auto status = std::make_shared<UploadStatus>();
  from_file->set_upload_status(status);
  EXPECT_EQ(key_of(from_file), base);
  // Index 0 of the progress tracks the key pass, and it is full once the whole file has been
  // hashed.
  EXPECT_DOUBLE_EQ(status->get_progress()[0], 1.0);
  // read() returns a list of pieces; its first piece is the file's first 10 bytes, so the key pass
  // left the position at offset 0.
  EXPECT_EQ(from_file->read(10).at(0), data.substr(0, 10));
}

TEST_F(UploadableTest, PrecomputedKeyIsTakenOnlyWhenHashedFromWhatThePassWouldHash) {
  // 1,000,000 bytes under the defaults: k=3, N=10, S=131073.
  const std::string data = random_data(1000000, 2);
  const std::string true_key = util::convergence_hash(3, 10, 131073, data, SECRET);
  // Hashed in uneven pieces, the incremental hasher gives the key of the whole.
  ConvergentKeyHasher hasher(ConvergentKeyInput{3, 10, 131073, SECRET});
  // Steps of 1, 4, 13, 40, 121 and so on (step×3+1) cut the data into pieces of uneven size; take
  // clamps the last piece to the bytes remaining.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
    const std::size_t take = std::min(step, data.size() - at);
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data() + at), take));
  }
  // finish() gives the key together with the number of bytes hashed, which the cases below require
  // to match as well.
  const PrecomputedKey good = hasher.finish();
  EXPECT_EQ(good.key, true_key);
  EXPECT_EQ(good.size, data.size());

  // A bogus key under the given inputs shows which one the uploadable took.
  const std::string bogus(16, 'x');
  struct Case {
    const char* what;
    ConvergentKeyInput input;
    std::uint64_t size;
    bool taken;
  };
  // Each case changes one input away from what this upload would hash; only an exact match on k,
  // N, segment size, secret and size is used.
  const std::vector<Case> cases = {
      {"all the same", {3, 10, 131073, SECRET}, data.size(), true},
      {"other k", {4, 10, 131073, SECRET}, data.size(), false},
      {"other N", {3, 9, 131073, SECRET}, data.size(), false},
      {"other segment size", {3, 10, 131072, SECRET}, data.size(), false},
      {"other secret", {3, 10, 131073, std::string(32, 't')}, data.size(), false},
      {"fewer bytes", {3, 10, 131073, SECRET}, data.size() - 1, false},
  };
  for (const Case& c : cases) {
    auto uploadable = Data(data, SECRET);
    uploadable->set_default_encoding_parameters({});
    uploadable->set_precomputed_key(PrecomputedKey{c.input, c.size, bogus});
    // When taken, the bogus key comes back as is; otherwise the uploadable hashes the data itself
    // and returns the true key.
    EXPECT_EQ(key_of(uploadable), c.taken ? bogus : true_key) << c.what;
    EXPECT_EQ(uploadable->used_precomputed_key(), c.taken) << c.what;
  }
  // The real key hashed ahead gives the key the pass gives; a random-key upload ignores it.
  auto uploadable = Data(data, SECRET);
  uploadable->set_default_encoding_parameters({});
  // The correct precomputed key spares the pass and gives the same result as the pass.
  uploadable->set_precomputed_key(good);
  EXPECT_EQ(key_of(uploadable), true_key);
  EXPECT_TRUE(uploadable->used_precomputed_key());
  // Without a secret the key is random, so a precomputed convergent key is neither used nor
  // reported as used.
  auto random = Data(data, std::nullopt);
  random->set_default_encoding_parameters({});
  random->set_precomputed_key(good);
  EXPECT_NE(key_of(random), true_key);
  EXPECT_FALSE(random->used_precomputed_key());
}

TEST_F(UploadableTest, RandomKeysDifferAndAreKept) {
  auto one = Data("same bytes", std::nullopt);
  auto two = Data("same bytes", std::nullopt);
  one->set_default_encoding_parameters({});
  two->set_default_encoding_parameters({});
  const std::string first = key_of(one);
  EXPECT_EQ(first.size(), 16u);
  // A second request on the same uploadable returns the same random key, while a new uploadable
  // over equal bytes gets another one.
  EXPECT_EQ(key_of(one), first);
  EXPECT_NE(key_of(two), first);
}

TEST_F(UploadableTest, EncryptedReadsArePiecesOfTheOneKeystream) {
  // Three full chunks plus a 777-byte tail, so the reads below cross chunk boundaries.
  const std::string data = random_data(3 * CHUNKSIZE + 777, 2);
  auto uploadable = Data(data, SECRET);
  uploadable->set_default_encoding_parameters({});
  auto status = std::make_shared<UploadStatus>();
  auto encrypted = prepared(uploadable, status);
  const std::string key = encrypted->get_encryption_key();
  // The storage index is derived from the key and is also recorded in the attached status.
  EXPECT_EQ(encrypted->get_storage_index(), util::storage_index_hash(key));
  EXPECT_EQ(status->get_storage_index(), util::storage_index_hash(key));
  auto encryptor = crypto::aes::create_encryptor(key);
  // Reference ciphertext made in a single pass with the same key; the reads below must match
  // slices of it at their offsets.
  const std::string ciphertext = crypto::aes::encrypt_data(encryptor, data);

  // Skipped bytes still advance the keystream.
  EXPECT_TRUE(encrypted->read_encrypted(CHUNKSIZE + 5, true).empty());
  // After CHUNKSIZE+5 bytes were skipped (a true second argument returns nothing), 2×CHUNKSIZE
  // bytes come back as two pieces, the first of exactly CHUNKSIZE bytes.
  std::vector<std::string> pieces = encrypted->read_encrypted(2 * CHUNKSIZE, false);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), CHUNKSIZE);
  EXPECT_EQ(pieces[0] + pieces[1], ciphertext.substr(CHUNKSIZE + 5, 2 * CHUNKSIZE));
  // Asking past the end answers what is left and stops.
  pieces = encrypted->read_encrypted(10 * CHUNKSIZE, false);
  // The remaining 3×CHUNKSIZE+777 − (3×CHUNKSIZE+5) = 772 bytes arrive even though far more was
  // asked for.
  std::string rest;
  for (const auto& piece : pieces) rest += piece;
  EXPECT_EQ(rest, ciphertext.substr(3 * CHUNKSIZE + 5));
  // Index 1 of the progress tracks the encrypted reads, and it is full at the end of the data.
  EXPECT_DOUBLE_EQ(status->get_progress()[1], 1.0);
  EXPECT_TRUE(encrypted->read_encrypted(100, false).empty());
}

// File contents are outside input: a file whose size changes after its key was computed
// fails the upload's reads with a source error, whatever way it changed.
TEST_F(UploadableTest, FileThatChangesSizeAfterTheKeyPassFails) {
  // Every file starts at 200000 bytes; the new sizes grow it, shrink it, or shrink it by a single
  // byte.
  struct Case {
    const char* name;
    std::uint64_t new_size;
    bool before_key_pass;
  };
  const Case cases[] = {{"grows", 300000, false},
                        {"shrinks", 100000, false},
                        {"shrinks by one byte", 199999, false},
                        {"grows before the key pass", 200001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = temp_file(random_data(200000, 3));
    auto uploadable = FileName(path, SECRET);
    uploadable->set_default_encoding_parameters({});
    auto encrypted = std::make_shared<EncryptAnUploadable>(uploadable);
    // Here the file is resized after the uploadable was made but before prepare(), and prepare()
    // itself throws.
    if (c.before_key_pass) {
      fs::resize_file(path, c.new_size);
      EXPECT_THROW(runtime::run_until_complete(io, encrypted->prepare(worker)), UploadSourceError);
      continue;
    }
    runtime::run_until_complete(io, encrypted->prepare(worker));
    fs::resize_file(path, c.new_size);
    // Asks for the full original length, so any change in size shows up during the read.
    std::string buffer(200000, '\0');
    try {
      encrypted->read_encrypted_into(
          std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
      ADD_FAILURE() << "the changed file was read";
    } catch (const UploadSourceError& e) {
      const std::string text = e.what();
      // Either message is accepted, since growing and shrinking may be detected at different
      // points of the read.
      EXPECT_TRUE(text.find("changed size") != std::string::npos ||
                  text.find("became shorter") != std::string::npos)
          << text;
    }
  }
}

TEST_F(UploadableTest, FileHandleReadsABorrowedDescriptorAndLeavesItOpen) {
  const std::string data = random_data(70000, 4);
  const fs::path path = temp_file(data);
  // The test opens the descriptor itself and closes it itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    auto uploadable = FileHandle(fd, SECRET);
    uploadable->set_default_encoding_parameters({});
    EXPECT_EQ(uploadable->get_size(), data.size());
    // 70000 bytes is below the maximum segment size, so S is 70000 rounded up to a multiple of
    // k=3, which is 70002.
    EXPECT_EQ(key_of(uploadable), util::convergence_hash(3, 10, 70002, data, SECRET));
    uploadable->close();
  }
  char byte = 0;
  // pread at offset 0 works after the uploadable closed, so the descriptor is still open; pread
  // ignores the file position that the key pass moved.
  EXPECT_EQ(::pread(fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, data[0]);
  ::close(fd);
}

TEST_F(UploadableTest, LiteralUploadReadsTheWholeFileIntoTheCap) {
  for (std::size_t size : {0, 1, 54, 55}) {
    SCOPED_TRACE(size);
    const std::string data = random_data(size, 5);
    auto uploadable = Data(data, SECRET);
    uploadable->set_default_encoding_parameters({});
    LiteralUploader literal;
    auto results = literal.start(*uploadable);
    // The URI holds the whole content as base32 after the URI:LIT: prefix, so no shares are pushed
    // and no URI extension is written.
    EXPECT_EQ(results->get_uri(), "URI:LIT:" + util::b2a(data));
    EXPECT_EQ(results->pushed_shares, 0);
    EXPECT_TRUE(results->sharemap.empty());
    EXPECT_FALSE(results->uri_extension_data.has_value());
    const auto status = literal.get_upload_status();
    EXPECT_EQ(status->get_status(), "Finished");
    EXPECT_FALSE(status->get_active());
    // Every progress value is full once the literal upload has finished.
    for (double value : status->get_progress()) EXPECT_DOUBLE_EQ(value, 1.0);
  }
}

TEST(UploadStatus, CountersGrowInOrderOfCreation) {
  UploadStatus first, second;
  // Each new status takes the next counter value, and it starts out active in the "Not started"
  // state.
  EXPECT_EQ(second.get_counter(), first.get_counter() + 1);
  EXPECT_EQ(first.get_status(), "Not started");
  EXPECT_TRUE(first.get_active());
}

}  // namespace
