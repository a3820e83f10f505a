#pragma once
// For the integration tests of the uploader: storage server processes (some of them
// read-only if asked), a storage broker in the test process that knows them as announced
// servers, and the uploader service over that broker. After an upload the shares are read
// back from every server and the file is rebuilt from several k-subsets of them.
//
// The checks use GoogleTest assertions; call the functions that return void under
// ASSERT_NO_FATAL_FAILURE.

#include "integration/encode_onto_servers.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/worker.hpp"
#include "support/ready_process.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace integration {

inline std::string random_bytes_seeded(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class UploadGrid {
 public:
  static inline const std::string CONVERGENCE = std::string(32, 'c');
  static inline const std::string LEASE_SECRET = std::string(32, 'l');

  // `writable` servers (indexes 0 ..) and `readonly` read-only servers (indexes after them),
  // all announced to the broker and connected.
  UploadGrid(const std::filesystem::path& base, int writable, int readonly = 0)
      : grid(base, writable) {
    for (int j = 0; j < readonly; ++j) {
      const std::filesystem::path dir = base / ("ro" + std::to_string(j));
      readonly_processes.push_back(std::make_unique<ReadyProcess>(
          VARNO_STORAGE_SERVER, std::vector<std::string>{dir.string(), "0", "readonly"},
          std::chrono::seconds(30)));
      readonly_dirs.push_back(dir);
    }
    ferrowind::grid::ListenerSettings listener;
    listener.make_tub = [this] {
      return std::make_unique<remote::Tub>(grid.io.get_executor(), grid.clock,
                                           remote::Identity::ephemeral());
    };
    broker = std::make_unique<ferrowind::grid::StorageFarmBroker>(
        grid.io.get_executor(), grid.clock, ferrowind::grid::StorageClientConfig{}, listener);
    grid.run(broker->start());
    for (int j = 0; j < servers(); ++j) {
      const std::string key =
          "v0-" + ferrowind::util::b2a(ferrowind::util::tagged_hash("test", "server " + std::to_string(j)));
      ids.push_back(key);
      ferrowind::grid::Announcement a = ferrowind::grid::Announcement::object();
      a["service-name"] = "storage";
      a["nickname"] = "s" + std::to_string(j);
      a["anonymous-storage-FURL"] = furl(j);
      a["permutation-seed-base32"] =
          ferrowind::util::b2a(ferrowind::util::tagged_hash("seed", std::to_string(j)));
      broker->got_announcement(key, a);
    }
    if (!grid.run(broker->when_connected_enough_within(static_cast<std::size_t>(servers()), 60))) {
      throw std::runtime_error("the broker did not connect to every server");
    }
  }
  ~UploadGrid() {
    uploader.reset();
    if (broker) grid.run(broker->stop());
    broker.reset();
    for (auto& process : readonly_processes) process->kill();
  }
  UploadGrid(const UploadGrid&) = delete;
  UploadGrid& operator=(const UploadGrid&) = delete;

  int writable_servers() const { return static_cast<int>(grid.processes.size()); }
  int servers() const { return writable_servers() + static_cast<int>(readonly_processes.size()); }
  std::filesystem::path dir(int j) const {
    return j < writable_servers() ? grid.dir(j) : readonly_dirs.at(static_cast<std::size_t>(j - writable_servers()));
  }
  std::string furl(int j) const {
    std::ifstream in(dir(j) / "storage.furl");
    std::string text;
    std::getline(in, text);
    return text;
  }
  ReadyProcess& process(int j) {
    return j < writable_servers() ? static_cast<ReadyProcess&>(*grid.processes.at(static_cast<std::size_t>(j)))
                                  : *readonly_processes.at(static_cast<std::size_t>(j - writable_servers()));
  }
  int index_of(const std::string& server_id) const {
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (ids[j] == server_id) return static_cast<int>(j);
    }
    return -1;
  }

  void make_uploader(ferrowind::upload::EncodingDefaults defaults = {},
                     ferrowind::upload::SelectionOptions options = {}) {
    uploader = std::make_unique<ferrowind::upload::Uploader>(
        grid.io.get_executor(), grid.clock, *broker,
        ferrowind::upload::SecretHolder(LEASE_SECRET, CONVERGENCE), worker, std::move(defaults),
        nullptr, options);
    grid.run(uploader->start());
  }

  std::shared_ptr<ferrowind::upload::UploadResults> upload(
      const std::string& data, std::optional<std::string> convergence = CONVERGENCE) {
    return grid.run(uploader->upload(ferrowind::upload::Data(data, std::move(convergence))));
  }

  // Files under a server's shares/incoming: buckets granted and neither closed nor aborted.
  std::vector<std::filesystem::path> incoming_files(int j) const {
    std::vector<std::filesystem::path> found;
    const auto incoming = dir(j) / "storage" / "shares" / "incoming";
    if (!std::filesystem::exists(incoming)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(incoming)) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    return found;
  }
  // Finished shares of `storage_index` on server j, read from its directory.
  std::set<int> shares_on_disk(int j, const std::string& storage_index) const {
    std::set<int> shares;
    const std::string si = ferrowind::util::b2a(storage_index);
    const auto bucket = dir(j) / "storage" / "shares" / si.substr(0, 2) / si;
    if (!std::filesystem::exists(bucket)) return shares;
    for (const auto& entry : std::filesystem::directory_iterator(bucket)) {
      shares.insert(std::stoi(entry.path().filename().string()));
    }
    return shares;
  }

  // Runs the loop until `done()` holds or `seconds` pass; answers done().
  bool eventually(const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
      boost::asio::steady_timer timer(grid.io, std::chrono::milliseconds(20));
      grid.run([&]() -> boost::asio::awaitable<void> {
        co_await timer.async_wait(boost::asio::use_awaitable);
      }());
    }
    return done();
  }

  // What a test knows of an uploaded file, for read_back_shares.
  EncodedFile encoded(const ferrowind::upload::UploadResults& results, const std::string& plaintext) const {
    using namespace ferrowind;
    const auto read_cap = caps::CHKFileURI::init_from_string(results.get_uri());
    EncodedFile file;
    file.key = read_cap->key();
    file.plaintext = plaintext;
    file.k = static_cast<int>(read_cap->needed_shares());
    file.n = static_cast<int>(read_cap->total_shares());
    file.segment_size = immutable::ueb_number(*results.uri_extension_data, "segment_size");
    file.cap = caps::CHKFileVerifierURI::init_from_string(results.verifycapstr);
    return file;
  }

  // Reads every share every writable server `alive` holds, checks each, and rebuilds the file
  // from several k-subsets (first, last, every other, and scattered). Answers the shares found.
  std::set<int> check_stored(const ferrowind::upload::UploadResults& results,
                             const std::string& plaintext, const std::set<int>& dead = {}) {
    const EncodedFile file = encoded(results, plaintext);
    BlocksByShare blocks;
    for (int j = 0; j < writable_servers(); ++j) {
      if (dead.count(j)) continue;
      read_back_shares(grid, j, file, blocks);
    }
    std::set<int> found;
    std::vector<int> all;
    for (const auto& [share, unused] : blocks) {
      found.insert(share);
      all.push_back(share);
    }
    if (static_cast<int>(all.size()) < file.k) {
      ADD_FAILURE() << "only " << all.size() << " shares stored";
      return found;
    }
    const auto k = static_cast<std::size_t>(file.k);
    std::vector<std::vector<int>> subsets;
    subsets.emplace_back(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
    subsets.emplace_back(all.end() - static_cast<std::ptrdiff_t>(k), all.end());
    std::vector<int> spread;
    for (std::size_t i = 0; i < all.size() && spread.size() < k; i += 2) spread.push_back(all[i]);
    for (std::size_t i = 1; i < all.size() && spread.size() < k; i += 2) spread.push_back(all[i]);
    subsets.push_back(spread);
    std::vector<int> shuffled = all;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(all.size())));
    shuffled.resize(k);
    subsets.push_back(shuffled);
    for (const auto& subset : subsets) {
      std::string shown;
      for (int share : subset) shown += std::to_string(share) + " ";
      SCOPED_TRACE("rebuilt from shares " + shown);
      EXPECT_TRUE(decode_file(file, blocks, subset) == plaintext);
    }
    return found;
  }

  ServerGrid grid;
  std::vector<std::unique_ptr<ReadyProcess>> readonly_processes;
  std::vector<std::filesystem::path> readonly_dirs;
  std::vector<std::string> ids;  // server j's ID as announced
  runtime::WorkerPool worker{3};  // the encoder prepares batches on several threads at once
  std::unique_ptr<ferrowind::grid::StorageFarmBroker> broker;
  std::unique_ptr<ferrowind::upload::Uploader> uploader;
};

}  // namespace integration
