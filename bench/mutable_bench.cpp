// Mutable files end to end, against immutable files of the same bytes in the same run: a
// file of random bytes (default 64 MiB; the first argument gives MiB), k = 3, N = 10, over
// ten storage server processes on TLS loopback reached through one storage broker.
//   - publish of the whole file as MDMF (a new file, then a new version over the map) vs the
//     immutable upload of the same bytes with a random key (target: at least 0.8 of its rate);
//   - retrieve of the whole version vs the immutable download (target: at least 0.8);
//   - an in-place update of one byte in the middle: the bytes each share write carried
//     (target: one segment's blocks per share plus the share metadata);
//   - the client's peak resident memory during each.
// Two runs of each; the best counts.

#include "support/bench_broker.hpp"
#include "support/storage_server_child.hpp"

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/download/filenode.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/mutable/mutable_file_node.hpp"
#include "ferrowind/mutable/publish.hpp"
#include "ferrowind/mutable/retrieve.hpp"
#include "ferrowind/mutable/servermap_updater.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "integration/counted_servers.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ferrowind;
using namespace mutable_test;
using Clock = std::chrono::steady_clock;

// k is the number of shares needed to recover and N the number written; both go to the uploader
// and the mutable node, and N is also the count of storage server processes.
constexpr int kK = 3;
constexpr int kN = 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Memory freed by the previous phase goes back first, so that each peak is its own.
void reset_peak_rss() {
  ::malloc_trim(0);
  // On Linux, writing 5 to clear_refs resets the process's peak resident size (VmHWM), so the next
  // reading covers only what follows.
  std::ofstream("/proc/self/clear_refs") << "5";
}
// Reads VmHWM from /proc/self/status, which is given in kB, and converts it to MiB: "VmHWM:
// 204800 kB" gives 200. Returns 0 if the line is absent.
double peak_since_reset_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0;
}

// Each draw fills 8 bytes. The loop stops once fewer than 8 remain, so any tail of n % 8 bytes
// stays zero; sizes of whole MiB have no tail. A fixed seed gives the same bytes in every run.
std::string random_string(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// The bytes of the immutable upload, read in place.
class StringSource final : public immutable::IUploadable {
 public:
  // Holds a reference, so the string must outlive the source; in main it lives until the end.
  explicit StringSource(const std::string& data) : data_(data) {}
  std::uint64_t get_size() const override { return data_.size(); }
  void read_into(std::span<std::uint8_t> out) override {
    // Copies the next out.size() bytes from the current position and advances it; rewind starts
    // again at byte 0.
    std::memcpy(out.data(), data_.data() + position_, out.size());
    position_ += out.size();
  }
  void rewind() override { position_ = 0; }

 private:
  const std::string& data_;
  std::uint64_t position_ = 0;
};

// Counts what a read delivers; keeps nothing.
class Discard final : public mutable_::IConsumer, public download::IConsumer {
 public:
  // The producer is never driven, so registration is ignored; only the byte count is kept, and
  // callers compare it with the file size.
  void register_producer(mutable_::IPushProducer&, bool) override {}
  void unregister_producer() override {}
  void write(std::string_view data) override { bytes += data.size(); }
  std::uint64_t bytes = 0;
};

struct Client {
  // Connects the broker to every server, builds the uploader with fixed secrets and k=3, happy=7,
  // n=10, and starts it before any upload. It then wraps the broker as the server source used by
  // publish, map update and retrieve.
  explicit Client(const std::vector<std::string>& furls) {
    broker = varno_bench::connect_broker(io, clock, furls);
    uploader = std::make_unique<upload::Uploader>(
        io.get_executor(), clock, *broker,
        upload::SecretHolder(std::string(32, 'l'), std::string(32, 'c')), worker,
        upload::EncodingDefaults{{"k", kK}, {"happy", 7}, {"n", kN}});
    runtime::run_until_complete(io, uploader->start());
    source = std::make_unique<BrokerServers>(*broker);
  }
  // The uploader and the source are built on *broker, so both are released before the broker is
  // stopped.
  ~Client() {
    uploader.reset();
    source.reset();
    runtime::run_until_complete(io, broker->stop());
  }
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  runtime::WorkerPool worker{3};  // segments of a publish are encoded several at once
  std::unique_ptr<grid::StorageFarmBroker> broker;
  std::unique_ptr<upload::Uploader> uploader;
  std::unique_ptr<BrokerServers> source;
};

// Starts at 1e30 so the first keep always replaces it. It keeps the fastest time but the largest
// peak over the runs.
struct Timed {
  double seconds = 1e30;
  double peak_mib = 0;
  void keep(double s, double peak) {
    seconds = std::min(seconds, s);
    peak_mib = std::max(peak_mib, peak);
  }
};

// Each call uses a fresh map, filled by the updater in the given mode, optionally restricted to a
// segment range. It blocks on the io loop until the update completes and returns the map.
std::shared_ptr<ServerMap> update_map(Client& c, IMutableFileNode& node, std::string_view mode,
                                      std::optional<ServermapUpdater::UpdateRange> range = std::nullopt) {
  auto map = std::make_shared<ServerMap>();
  auto updater = ServermapUpdater::create(c.io.get_executor(), c.clock, node, *c.source, map, mode,
                                          false, range);
  return runtime::run_until_complete(c.io, updater->update());
}

}  // namespace

int main(int argc, char** argv) {
  runtime::tune_allocator_for_streaming();
  // A write to a closed socket then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A missing or non-numeric argument parses as 0 and falls back to 64; 64 MiB is 67108864 bytes.
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  if (mib == 0) mib = 64;
  const std::uint64_t size = mib << 20;

  // The servers are forked before this process starts any thread.
  std::vector<std::unique_ptr<bench::StorageServerChild>> servers;
  std::vector<std::string> furls;
  // Directory names carry the pid and the index, so concurrent runs and the ten servers each get
  // their own storage.
  for (int i = 0; i < kN; ++i) {
    servers.push_back(std::make_unique<bench::StorageServerChild>(
        fs::temp_directory_path() /
        ("varno-bench-mutable-" + std::to_string(::getpid()) + "-" + std::to_string(i))));
    furls.push_back(servers.back()->furl());
  }
  Client client(furls);
  const std::string data = random_string(size, 5);

  // Immutable upload and download of the same bytes.
  Timed up, down;
  for (int run = 0; run < 2; ++run) {
    auto uploadable = std::make_shared<upload::Uploadable>(std::make_unique<StringSource>(data), std::nullopt);
    // Reset just before each timed phase, so each peak belongs to that phase alone.
    reset_peak_rss();
    auto start = Clock::now();
    auto results = runtime::run_until_complete(client.io, client.uploader->upload(uploadable));
    up.keep(seconds_since(start), peak_since_reset_mib());
    const auto cap = caps::CHKFileURI::init_from_string(results->get_uri());
    download::ImmutableFileNode node(cap, download::broker_context(client.io.get_executor(), *client.broker));
    Discard out;
    reset_peak_rss();
    start = Clock::now();
    // A read from offset 0 with no length runs to the end of the file; the count is checked
    // against the size below.
    runtime::run_until_complete(client.io, node.read(out, 0, std::nullopt));
    down.keep(seconds_since(start), peak_since_reset_mib());
    if (out.bytes != size) throw std::runtime_error("the immutable download was short");
  }

  // Mutable: a new file, a new version over the map, then retrieves.
  Timed create, republish, retrieve;
  std::string one_byte_report;
  for (int run = 0; run < 2; ++run) {
    // New keys each run, so the first publish of every run creates a new file.
    TestKeys keys;
    MutableTestNode node(MDMF_VERSION, keys, kK, kN);
    {
      // A null map makes this a publish of a new file; the worker pool lets segments be encoded in
      // parallel.
      Publish p(client.io.get_executor(), client.clock, node, *client.source, nullptr, &client.worker);
      MutableData uploadable(data);
      reset_peak_rss();
      const auto start = Clock::now();
      runtime::run_until_complete(client.io, p.publish(uploadable));
      create.keep(seconds_since(start), peak_since_reset_mib());
      // at() throws if any of the five phase timings is missing.
      const auto& t = p.get_status().timings;
      std::printf("publish of a new file: encrypt %.3f s, encode and hash %.3f s, pack %.3f s, "
                  "sign %.3f s, push %.3f s\n",
                  t.at("encrypt"), t.at("encode"), t.at("pack"), t.at("sign"), t.at("push"));
    }
    {
      // The write-mode map of the existing version lets this publish replace it with a new
      // version.
      auto map = update_map(client, node, MODE_WRITE);
      Publish p(client.io.get_executor(), client.clock, node, *client.source, map, &client.worker);
      MutableData uploadable(data);
      reset_peak_rss();
      const auto start = Clock::now();
      runtime::run_until_complete(client.io, p.publish(uploadable));
      republish.keep(seconds_since(start), peak_since_reset_mib());
      const auto& t = p.get_status().timings;
      std::printf("publish over the map:  encrypt %.3f s, encode and hash %.3f s, pack %.3f s, "
                  "sign %.3f s, push %.3f s\n",
                  t.at("encrypt"), t.at("encode"), t.at("pack"), t.at("sign"), t.at("push"));
    }
    node.size = size;
    {
      auto map = update_map(client, node, MODE_READ);
      // Retrieves the best recoverable version from a read-mode map; the dereference needs such a
      // version to exist.
      Retrieve r(client.io.get_executor(), client.clock, node, map, *map->best_recoverable_version());
      Discard out;
      reset_peak_rss();
      const auto start = Clock::now();
      runtime::run_until_complete(client.io, r.download(&out));
      retrieve.keep(seconds_since(start), peak_since_reset_mib());
      if (out.bytes != size) throw std::runtime_error("the retrieve was short");
    }
    // Done once only, in the first run; the report is printed at the end.
    if (run == 0) {
      // One byte in the middle, in place.
      const std::uint64_t offset = size / 2;
      // The segment size is the maximum rounded up to a multiple of k. With a maximum of 131072 it
      // is 131073, and the middle of 64 MiB (offset 33554432) falls in segment 255.
      const std::uint64_t seg = (DEFAULT_MAX_SEGMENT_SIZE + kK - 1) / kK * kK;
      const std::uint64_t segnum = offset / seg;
      // Restricting the update to that one segment fetches update data only for it.
      auto map = update_map(client, node, MODE_WRITE, ServermapUpdater::UpdateRange{segnum, segnum});
      const Verinfo v = *map->best_recoverable_version();
      std::map<std::uint32_t, UpdateData> update_data;
      std::map<std::uint32_t, std::vector<std::string>> trees;
      // Update data is taken for all ten shares; the dereference needs every share to be present
      // in the map. The block hashes become the trees the update is given.
      for (std::uint32_t s = 0; s < kN; ++s) {
        update_data[s] = *map->get_update_data_for_share_and_verinfo(s, v);
        trees[s] = update_data[s].block_hashes;
      }
      // Decodes the segment's current plaintext from the checked blocks. It is passed with the
      // one-byte data "!", its offset and the segment size to the transforming uploadable.
      Retrieve decoder(client.io.get_executor(), client.clock, node, map, v);
      const std::string old = runtime::run_until_complete(
          client.io, decoder.decode(checked_update_blocks(v, update_data, segnum, true), segnum));
      TransformingUploadable change(std::make_unique<MutableData>("!"), offset, v.segment_size, old, old);
      // Counts the bytes written per share for this storage index. This publish gets no worker
      // pool.
      CountedSource counted(*client.source, keys.storage_index);
      Publish p(client.io.get_executor(), client.clock, node, counted, map);
      runtime::run_until_complete(client.io, p.update(change, offset, trees, v));
      // The largest count any single share received over all storages.
      std::uint64_t most = 0;
      for (const auto& storage : counted.storages) {
        for (const auto& [shnum, bytes] : storage->written) most = std::max(most, bytes);
      }
      // The expected write for one segment: its block (segment size / k) plus the salt. It is
      // printed next to the metadata offset and the block hash tree size at 32 bytes per hash.
      const std::uint64_t block = v.segment_size / kK + SALT_SIZE;
      char line[300];
      std::snprintf(line, sizeof line,
                    "one-byte update: at most %llu bytes per share (one segment's block and salt: "
                    "%llu; share metadata room before the data: %llu; block hash tree: %llu)\n",
                    static_cast<unsigned long long>(most), static_cast<unsigned long long>(block),
                    static_cast<unsigned long long>(MDMF_SHARE_DATA_OFFSET),
                    static_cast<unsigned long long>(trees[0].size() * 32));
      one_byte_report = line;
    }
  }

  // Rates are in decimal MB (1e6 bytes), although the size was given in MiB.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("%llu MiB, MDMF k=%d N=%d, ten storage server processes over TLS loopback\n",
              static_cast<unsigned long long>(mib), kK, kN);
  std::printf("immutable upload:   %.3f s = %6.1f MB/s, peak %.0f MiB\n", up.seconds, mb / up.seconds, up.peak_mib);
  // Both sides move the same bytes, so the ratio of times equals the ratio of rates.
  std::printf("publish (new file): %.3f s = %6.1f MB/s, peak %.0f MiB, ratio to upload %.2f (target >= 0.8)\n",
              create.seconds, mb / create.seconds, create.peak_mib, up.seconds / create.seconds);
  std::printf("publish (over map): %.3f s = %6.1f MB/s, peak %.0f MiB, ratio to upload %.2f\n",
              republish.seconds, mb / republish.seconds, republish.peak_mib, up.seconds / republish.seconds);
  std::printf("immutable download: %.3f s = %6.1f MB/s, peak %.0f MiB\n", down.seconds, mb / down.seconds, down.peak_mib);
  std::printf("retrieve:           %.3f s = %6.1f MB/s, peak %.0f MiB, ratio to download %.2f (target >= 0.8)\n",
              retrieve.seconds, mb / retrieve.seconds, retrieve.peak_mib, down.seconds / retrieve.seconds);
  std::printf("%s", one_byte_report.c_str());
  return 0;
}
