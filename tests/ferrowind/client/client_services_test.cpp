// The client's small services: statistics and the CPU monitor, the history of operations,
// the terminator, the key generator, the storage-plugin names and the exit trigger.

#include "ferrowind/client/exit_trigger.hpp"
#include "ferrowind/client/history.hpp"
#include "ferrowind/client/key_generator.hpp"
#include "ferrowind/client/stats_provider.hpp"
#include "ferrowind/client/storage_plugins.hpp"
#include "ferrowind/client/terminator.hpp"
#include "ferrowind/config/temp_node_dir.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace ferrowind::client {
namespace {

namespace asio = boost::asio;
using ferrowind::testing::LogCapture;
using ferrowind::testing::TempNodeDir;

TEST(StatsProvider, CountersAndProducersMakeTheStats) {
  runtime::ManualClock clock(1000);
  double cpu = 5;
  StatsProvider stats(clock, [&] { return cpu; });
  // Counts accumulate by name: "a" gets 1 + 4 = 5, and a negative delta is kept as it is.
  stats.count("a");
  stats.count("a", 4);
  stats.count("b", -2);
  struct Producer final : IStatsProducer {
    std::map<std::string, double> get_stats() const override { return {{"node.uptime", 12.5}}; }
  } producer;
  stats.register_producer(producer);
  const StatsProvider::Stats result = stats.get_stats();
  // Counters and producer stats come back in separate maps.
  EXPECT_EQ(result.counters, (std::map<std::string, std::int64_t>{{"a", 5}, {"b", -2}}));
  EXPECT_EQ(result.stats.at("node.uptime"), 12.5);
  stats.unregister_producer(producer);
  // After unregistering, the producer's keys no longer appear.
  EXPECT_FALSE(stats.get_stats().stats.count("node.uptime"));
}

TEST(CPUUsageMonitor, AveragesAppearOnceTheirSamplesExistAndOnlySixteenAreKept) {
  asio::io_context io;
  runtime::ManualClock clock(1000);
  double cpu = 10;
  StatsProvider stats(clock, [&] { return cpu; });
  // start must run before samples are taken; sampling is then driven by advancing the manual
  // clock.
  runtime::run_until_complete(io, stats.start());
  CPUUsageMonitor& monitor = stats.cpu_monitor();
  // Before any sample only the running total appears.
  EXPECT_EQ(monitor.get_stats(), (std::map<std::string, double>{{"cpu_monitor.total", 0}}));
  // Every interval uses 6 CPU seconds more: 10 % of one CPU.
  for (int minute = 1; minute <= 20; ++minute) {
    cpu += 6;
    clock.advance(CPU_SAMPLE_INTERVAL);
    const auto s = monitor.get_stats();
    SCOPED_TRACE(minute);
    // 6 CPU seconds per interval give 0.1, so the test treats one interval as a minute of 60
    // seconds.
    EXPECT_DOUBLE_EQ(s.at("cpu_monitor.1min_avg"), 0.1);
    // The 5- and 15-minute averages appear only once 5 or 15 samples exist.
    EXPECT_EQ(s.count("cpu_monitor.5min_avg"), minute >= 5 ? 1u : 0u);
    EXPECT_EQ(s.count("cpu_monitor.15min_avg"), minute >= 15 ? 1u : 0u);
    // The total is cumulative since start, not a window.
    EXPECT_DOUBLE_EQ(s.at("cpu_monitor.total"), 6.0 * minute);
  }
  // A burst in the last interval shows in the short average first.
  cpu += 60;
  clock.advance(CPU_SAMPLE_INTERVAL);
  const auto s = monitor.get_stats();
  // The last interval alone used 60 CPU seconds: 60 / 60 = 1.0.
  EXPECT_DOUBLE_EQ(s.at("cpu_monitor.1min_avg"), 1.0);
  // The burst plus four ordinary intervals: 84 / 300 = 0.28; the 15-minute one is 144 / 900 =
  // 0.16.
  EXPECT_DOUBLE_EQ(s.at("cpu_monitor.5min_avg"), (60 + 4 * 6) / 300.0);
  EXPECT_DOUBLE_EQ(s.at("cpu_monitor.15min_avg"), (60 + 14 * 6) / 900.0);
  EXPECT_TRUE(stats.get_stats().stats.count("cpu_monitor.total"));
  runtime::run_until_complete(io, stats.stop());
  // Stopping leaves no timer pending on the clock.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(History, KeepsTheRecentOnesPerKindAndCountsMutableTransfers) {
  runtime::ManualClock clock;
  StatsProvider stats(clock, [] { return 0.0; });
  History history(&stats);
  std::vector<std::shared_ptr<upload::UploadStatus>> held;
  for (int i = 0; i < 15; ++i) {
    auto status = std::make_shared<upload::UploadStatus>();
    history.add_upload(status);
    if (i < 3) held.push_back(status);
  }
  // 15 added, only MAX_UPLOAD_STATUSES kept.
  EXPECT_EQ(history.uploads().list_recent().size(), MAX_UPLOAD_STATUSES);
  // The oldest were trimmed: the ten newest remain, oldest first.
  EXPECT_EQ(history.uploads().list_recent().back()->get_counter() - history.uploads().list_recent().front()->get_counter(),
            MAX_UPLOAD_STATUSES - 1);
  // Counters rise by one per status, so with ten of fifteen kept the oldest remaining is the
  // sixth: the first plus 5.
  EXPECT_EQ(history.uploads().list_recent().front()->get_counter(), held.front()->get_counter() + 5);
  // Live ones: the ten recent plus the three the test holds.
  EXPECT_EQ(history.uploads().list_all().size(), 13u);
  held.clear();
  EXPECT_EQ(history.uploads().list_all().size(), 10u);

  for (int i = 0; i < 25; ++i) history.add_publish(std::make_shared<OperationStatus>(), 100);
  history.add_retrieve(std::make_shared<OperationStatus>(), 7);
  EXPECT_EQ(history.publishes().list_recent().size(), MAX_PUBLISH_STATUSES);
  // Each publish counts once and adds its byte count: 25 × 100 = 2500.
  EXPECT_EQ(stats.counters().at("mutable.files_published"), 25);
  EXPECT_EQ(stats.counters().at("mutable.bytes_published"), 2500);
  EXPECT_EQ(stats.counters().at("mutable.files_retrieved"), 1);
  EXPECT_EQ(stats.counters().at("mutable.bytes_retrieved"), 7);
  const std::vector<std::pair<const RecentStatuses<OperationStatus>*, std::size_t>> limits = {
      {&history.mapupdates(), 20}, {&history.retrieves(), 20}};
  for (const auto& [kind, limit] : limits) EXPECT_EQ(kind->limit(), limit);
  EXPECT_EQ(history.downloads().limit(), 10u);
  EXPECT_EQ(history.helper_uploads().limit(), 10u);
}

TEST(Terminator, StopsTheOperationsStillAliveWhenItStops) {
  struct Operation final : IStoppable {
    void stop() override { ++stopped; }
    int stopped = 0;
  };
  asio::io_context io;
  Terminator terminator;
  runtime::run_until_complete(io, terminator.start());
  auto kept = std::make_shared<Operation>();
  auto gone = std::make_shared<Operation>();
  terminator.register_stoppable(kept);
  terminator.register_stoppable(gone);
  gone.reset();
  // The released operation no longer counts as registered.
  EXPECT_EQ(terminator.registered(), 1u);
  runtime::run_until_complete(io, terminator.stop());
  // Only the operation still alive is stopped, once.
  EXPECT_EQ(kept->stopped, 1);
}

// Signs with a new pair and checks the signature with its verifying key; answers the
// signature's size. (A key pair cannot be a co_spawn result: it has no empty state.)
asio::awaitable<std::size_t> sign_with_new_pair(KeyGenerator& generator) {
  auto [verifying, signing] = co_await generator.generate();
  const std::string signature = crypto::rsa::sign_data(signing, "data");
  crypto::rsa::verify_signature(verifying, signature, "data");
  co_return signature.size();
}

TEST(KeyGenerator, MakesA2048BitPairOnTheWorker) {
  asio::io_context io;
  runtime::WorkerPool worker(1);
  KeyGenerator generator(worker);
  // A 2048-bit RSA signature is 256 bytes.
  EXPECT_EQ(runtime::run_until_complete(io, sign_with_new_pair(generator)), 256u);
}

class NamedPlugin final : public IRemoteStoragePlugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  AnnounceableStorageServer get_storage_server(const std::map<std::string, std::string>&,
                                               const std::function<storage::StorageServer&()>&) override {
    return {};
  }

 private:
  std::string name_;
};

TEST(StoragePlugins, EnabledNamesMustBeInstalledAndComeInOrderOfName) {
  TempNodeDir dir;
  auto config_with = [&](const std::string& plugins) {
    return config::config_from_string(dir.path(), "client.port", "[storage]\nplugins = " + plugins + "\n",
                                      config::client_valid_config());
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
      {"a,,b", {"a", "b"}}, {"a, b", {"a", " b"}}, {"", {}}, {",", {}}};
  for (const auto& [value, expected] : names) {
    EXPECT_EQ(enabled_storage_plugin_names(config_with(value)), expected) << value;
  }
  EXPECT_TRUE(installed_storage_plugins().empty());
  try {
    enabled_storage_plugins(config_with("b,,a"), installed_storage_plugins());
    ADD_FAILURE() << "unknown plugins accepted";
  } catch (const config::UnknownConfigError& e) {
    // The unknown names are listed sorted, whatever order the config gives them.
    EXPECT_STREQ(e.what(), "Storage plugins {'a', 'b'} are enabled but not known on this system.");
  }
  const StoragePlugins installed = {std::make_shared<NamedPlugin>("zeta"), std::make_shared<NamedPlugin>("alpha"),
                                    std::make_shared<NamedPlugin>("unused")};
  const StoragePlugins enabled = enabled_storage_plugins(config_with("zeta,alpha"), installed);
  ASSERT_EQ(enabled.size(), 2u);
  // Enabled plugins come back ordered by name, and installed ones that are not enabled are left
  // out.
  EXPECT_EQ(enabled[0]->name(), "alpha");
  EXPECT_EQ(enabled[1]->name(), "zeta");
  EXPECT_THROW(enabled_storage_plugins(config_with("alpha,beta"), installed), config::UnknownConfigError);
}

TEST(ExitTrigger, ShutsDownWhenTheFileGoesOrGrowsOld) {
  TempNodeDir dir;
  const auto file = dir.path() / "exit_trigger";
  asio::io_context io;
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove);
    // Rewriting the file at each pass restores it after the removal case.
    dir.write("exit_trigger", "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The clock starts one second after the file's modification time, so the file is fresh.
    runtime::ManualClock clock(static_cast<double>(st.st_mtim.tv_sec) + 1);
    int shut_down = 0;
    LogCapture log;
    ExitTrigger trigger(file, clock, [&] { ++shut_down; });
    runtime::run_until_complete(io, trigger.start());
    clock.advance(10);  // ten looks at a fresh file
    EXPECT_EQ(shut_down, 0);
    if (remove) {
      std::filesystem::remove(file);
    } else {
      // Ages the file past the limit without touching it.
      clock.advance(EXIT_TRIGGER_MAX_AGE);
    }
    // One more check interval lets the trigger see the missing or stale file.
    clock.advance(EXIT_TRIGGER_CHECK_INTERVAL);
    EXPECT_EQ(shut_down, 1);
    EXPECT_TRUE(log.contains(remove ? "exit_trigger file missing, shutting down"
                                    : "exit_trigger file too old, shutting down"));
    clock.advance(10);
    EXPECT_EQ(shut_down, 1);  // once
    // After shutting down, the trigger schedules no further check.
    EXPECT_EQ(clock.pending(), 0u);
    runtime::run_until_complete(io, trigger.stop());
  }
}

}  // namespace
}  // namespace ferrowind::client
