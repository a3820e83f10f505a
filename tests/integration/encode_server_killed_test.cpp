// The encoder pushing a file to three storage servers in their own processes when one server
// is killed (SIGKILL) in the middle of the upload. The dead server's shares are dropped; the
// upload goes on while the servers left still meet servers-of-happiness, and otherwise fails
// with the unhappiness text and aborts the writers on the servers left, so that no share of
// the file stays behind on them.

#include "integration/encode_onto_servers.hpp"
#include "ferrowind/immutable/encode.hpp"
#include "ferrowind/immutable/upload_errors.hpp"
#include "runtime/worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ferrowind::immutable;
using integration::BlocksByShare;
using integration::EncodedFile;
using integration::ServerGrid;

// Kills one server when the writes sent to all servers together reach `kill_at`, just before
// that write goes out. Counting writes, not time, puts the kill at the same point of the
// upload in every run, however slow the machine.
struct KillSwitch {
  ServerProcess* victim = nullptr;
  int kill_at = 0;
  int writes = 0;
  bool fired = false;
};

// A bucket writer that counts its writes on a shared KillSwitch and passes every call on to
// a remote writer.
class KillingBucketWriter final : public IBucketWriter {
 public:
  KillingBucketWriter(std::shared_ptr<RemoteBucketWriterProxy> writer,
                      std::shared_ptr<KillSwitch> kill_switch)
      : writer_(std::move(writer)), kill_switch_(std::move(kill_switch)) {}

  asio::awaitable<void> write(std::uint64_t offset, std::string data) override {
    if (++kill_switch_->writes == kill_switch_->kill_at) {
      kill_switch_->victim->kill();
      kill_switch_->fired = true;
    }
    co_await writer_->write(offset, std::move(data));
  }
  asio::awaitable<void> close() override { co_await writer_->close(); }
  asio::awaitable<void> abort() override { co_await writer_->abort(); }

 private:
  std::shared_ptr<RemoteBucketWriterProxy> writer_;
  std::shared_ptr<KillSwitch> kill_switch_;
};

constexpr int K = 2, N = 6, SERVERS = 3;
// Server 1 holds shares 1 and 4; servers 0 and 2 hold the others.
constexpr int VICTIM = 1;
const std::set<ShareNum> SURVIVING_SHARES{0, 2, 3, 5};
// 10 segments of 1 MiB, which the encoder prepares one per batch, with blocks of 512 KiB: one
// write per block and share. The kill comes in the fourth segment, with far more than a
// write pipeline's worth of each share still to send, so the lost connection surfaces while
// blocks are sent, before any writer is closed.
constexpr std::uint64_t MAX_SEGMENT_SIZE = 1 << 20;
constexpr int SEGMENTS = 10;
constexpr std::size_t FILE_SIZE = SEGMENTS * MAX_SEGMENT_SIZE - 1001;
constexpr int KILL_AT_WRITE = 3 * N + 2;

class EncodeWithServerKilled : public testing::Test {
 protected:
  EncodeWithServerKilled()
      : grid_(fs::temp_directory_path() /
                  ("varno-encode-killed-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name()),
              SERVERS) {
    file_.key = "killed-test-key!";  // 16 bytes
    file_.k = K;
    file_.n = N;
    std::mt19937 random(7);
    file_.plaintext.resize(FILE_SIZE);
    for (auto& c : file_.plaintext) c = static_cast<char>(random());
    file_.segment_size = segment_size_for(FILE_SIZE, K, MAX_SEGMENT_SIZE);
    kill_switch_->victim = grid_.processes[VICTIM].get();
    kill_switch_->kill_at = KILL_AT_WRITE;
  }

  // Sets the encoder up for the file with the given happiness, its writers on the kill switch.
  void set_up_encoder(int happy) {
    encoder_.set_encrypted_uploadable(std::make_shared<EncryptedUploadable>(
        std::make_unique<MemoryUploadable>(file_.plaintext), file_.key,
        EncodingParameters{K, happy, N, file_.segment_size}));
    ASSERT_EQ(std::get<std::uint64_t>(encoder_.get_param("num_segments")), std::uint64_t{SEGMENTS});
    auto kill_switch = kill_switch_;
    integration::place_shares_round_robin(
        grid_, encoder_, [kill_switch](std::shared_ptr<RemoteBucketWriterProxy> writer) {
          return std::make_shared<KillingBucketWriter>(std::move(writer), kill_switch);
        });
  }

  std::size_t incoming_files(int server) const {
    const fs::path incoming = grid_.dir(server) / "storage" / "shares" / "incoming";
    std::size_t count = 0;
    if (!fs::exists(incoming)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(incoming)) {
      count += entry.is_regular_file();
    }
    return count;
  }

  ServerGrid grid_;
  runtime::WorkerPool worker_{1};
  Encoder encoder_{grid_.io.get_executor(), worker_};
  EncodedFile file_;
  std::shared_ptr<KillSwitch> kill_switch_ = std::make_shared<KillSwitch>();
};

TEST_F(EncodeWithServerKilled, UploadGoesOnWithoutTheDeadServerWhileStillHappy) {
  ASSERT_NO_FATAL_FAILURE(set_up_encoder(2));
  file_.cap = grid_.run(encoder_.start());
  EXPECT_TRUE(kill_switch_->fired);
  EXPECT_EQ(encoder_.get_shares_placed(), SURVIVING_SHARES);

  BlocksByShare blocks;
  for (int j : {0, 2}) ASSERT_NO_FATAL_FAILURE(integration::read_back_shares(grid_, j, file_, blocks));
  std::set<ShareNum> read_back;
  for (const auto& [share, share_blocks] : blocks) read_back.insert(share);
  EXPECT_EQ(read_back, SURVIVING_SHARES);
  // Both shares of one server, and one share of each.
  for (const std::vector<int>& subset : {std::vector<int>{0, 3}, std::vector<int>{5, 0}}) {
    EXPECT_EQ(integration::decode_file(file_, blocks, subset), file_.plaintext) << subset[0];
  }
}

TEST_F(EncodeWithServerKilled, TooFewServersLeftFailsUnhappyAndLeavesNoShareBehind) {
  ASSERT_NO_FATAL_FAILURE(set_up_encoder(3));
  try {
    grid_.run(encoder_.start());
    FAIL() << "the upload succeeded";
  } catch (const UploadUnhappinessError& e) {
    EXPECT_STREQ(e.what(),
                 "shares could be placed on only 2 server(s) such that any 2 of them have enough "
                 "shares to recover the file, but we were asked to place shares on at least 3 "
                 "such servers.: Connection was lost");
  }
  EXPECT_TRUE(kill_switch_->fired);
  const auto si = std::get<std::string>(encoder_.get_param("storage_index"));
  for (int j : {0, 2}) {
    SCOPED_TRACE(ServerGrid::name(j));
    EXPECT_TRUE(grid_.get_buckets(j, si).empty());
    // The writers were aborted, not merely left unclosed: their incoming files are gone.
    EXPECT_EQ(incoming_files(j), 0u);
  }
}

}  // namespace
