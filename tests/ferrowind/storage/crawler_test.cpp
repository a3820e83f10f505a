// Crawler tests: cycles driven by a ManualClock over small share trees built from real
// containers.

#include "ferrowind/storage/bucket_counter.hpp"
#include "ferrowind/storage/crawler_state.hpp"
#include "ferrowind/storage/expirer.hpp"
#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/mutable.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/util/base32.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/log.hpp"
#include "storage_test_support.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace ferrowind::storage;
using namespace storage_test;
using nlohmann::json;

constexpr double T0 = 1'700'000'000;  // a fixed "now" for every tree
constexpr double DAY = 86400;
constexpr double MONTH = DEFAULT_RENEWAL_TIME;

// Crawler settings that let a test run whole cycles in a few clock steps, or (one_step)
// end every slice after a single prefix or bucket.
CrawlerSettings quick(bool one_step = false, double minimum_cycle_time = 1000) {
  return {10, 0.1, one_step ? -1.0 : 1.0, minimum_cycle_time};
}

// A clock on which every reading costs `step` seconds, so that a slice takes clock time
// as real work does. Timers are those of the underlying ManualClock.
class SteppingClock final : public runtime::Clock {
 public:
  SteppingClock(runtime::ManualClock& base, double step) : base_(base), step_(step) {}
  double now() const override {
    base_.advance(step_);
    return base_.now();
  }
  std::unique_ptr<runtime::DelayedCall> call_later(double delay,
                                                   std::function<void()> fn) override {
    return base_.call_later(delay, std::move(fn));
  }

 private:
  runtime::ManualClock& base_;
  double step_;
};

class CrawlerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Crawlers flush their state after every slice; on a memory file system the many
    // slices of these tests cost nothing.
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    if (fs::is_directory(shm, ec)) {
      fs::path moved = shm / ("varno-crawler-" + std::to_string(getpid())) / dir_.filename();
      fs::remove_all(dir_);
      dir_ = moved;
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    }
    store_ = dir_ / "storage";
    fs::create_directories(StoreDir(store_).shares());
  }

  StoreDir store() const { return StoreDir(store_); }
  static std::string si(char c) { return std::string(16, c); }
  std::string si_b32(char c) const { return ferrowind::util::si_b2a(si(c)); }

  // An immutable share with one lease per expiration time; lease i has secrets of
  // character 'a' + i.
  fs::path add_immutable(char si_char, std::uint32_t shnum, const std::vector<double>& expirations) {
    fs::path file = store().share_file(si(si_char), shnum);
    ShareFile share(file, 10, true);
    share.write_share_data(0, "0123456789");
    for (std::size_t i = 0; i < expirations.size(); ++i) {
      char c = static_cast<char>('a' + i);
      share.add_lease(LeaseInfo(0, secret(c), secret(static_cast<char>(c + 10)), expirations[i],
                                std::nullopt));
    }
    return file;
  }
  fs::path add_mutable(char si_char, std::uint32_t shnum, const std::vector<double>& expirations) {
    fs::path file = store().share_file(si(si_char), shnum);
    MutableShareFile share(file);
    share.create(nodeid('n'), secret('w'));
    for (std::size_t i = 0; i < expirations.size(); ++i) {
      char c = static_cast<char>('a' + i);
      share.add_lease(std::nullopt, LeaseInfo(1, secret(c), secret(static_cast<char>(c + 10)),
                                              expirations[i], nodeid('n')));
    }
    return file;
  }
  fs::path add_corrupt(char si_char, std::uint32_t shnum) {
    fs::path file = store().share_file(si(si_char), shnum);
    write_file(file, be(99, 4) + "not a container");
    return file;
  }

  std::unique_ptr<LeaseCheckingCrawler> lease_checker(ExpirationPolicy policy,
                                                      CrawlerSettings settings = quick()) {
    return std::make_unique<LeaseCheckingCrawler>(clock_, store_, store_ / "lease_checker.state",
                                                  store_ / "lease_checker.history",
                                                  std::move(policy), settings);
  }
  std::unique_ptr<BucketCountingCrawler> bucket_counter(CrawlerSettings settings = quick()) {
    return std::make_unique<BucketCountingCrawler>(clock_, store_,
                                                   store_ / "bucket_counter.state", 1, settings);
  }

  // Runs slices directly (the crawler not started) until the running cycle finishes.
  static void run_one_cycle(ShareCrawler& crawler) {
    crawler.start_slice();
    for (int i = 0; i < 5000 && !crawler.get_state()["current-cycle"].is_null(); ++i)
      crawler.start_slice();
    ASSERT_TRUE(crawler.get_state()["current-cycle"].is_null());
  }

  void start(runtime::Service& service) { runtime::run_until_complete(io_, service.start()); }
  void stop(runtime::Service& service) { runtime::run_until_complete(io_, service.stop()); }

  fs::path store_;
  runtime::ManualClock clock_{T0};
  boost::asio::io_context io_;
};

// --- common machinery -------------------------------------------------------------------

TEST(CrawlerPrefixes, AreTheSorted1024TwoCharacterPrefixes) {
  const auto& prefixes = all_prefixes();
  ASSERT_EQ(prefixes.size(), 1024u);
  EXPECT_EQ(prefixes.front(), "22");
  EXPECT_EQ(prefixes.back(), "zz");
  EXPECT_TRUE(std::is_sorted(prefixes.begin(), prefixes.end()));
  EXPECT_EQ(std::set<std::string>(prefixes.begin(), prefixes.end()).size(), 1024u);
  // Every storage index lands in one of them.
  EXPECT_TRUE(std::binary_search(prefixes.begin(), prefixes.end(),
                                 ferrowind::util::si_b2a(std::string(16, '\x17')).substr(0, 2)));
}

TEST_F(CrawlerTest, EmptyServerFinishesFirstCycleInOneSliceAfterSlowStartAndCountsZero) {
  auto counter = bucket_counter(BucketCountingCrawler::default_settings());
  start(*counter);
  EXPECT_FALSE(counter->get_progress()["cycle-in-progress"].get<bool>());
  EXPECT_DOUBLE_EQ(counter->get_progress()["next-crawl-time"].get<double>(), T0 + 300);
  clock_.advance(299);
  EXPECT_TRUE(counter->get_state()["last-cycle-finished"].is_null());
  clock_.advance(1);
  EXPECT_EQ(counter->get_state()["last-cycle-finished"], 0);
  EXPECT_EQ(counter->last_complete_bucket_count(), 0u);
  // The next cycle waits at least the minimum cycle time (one hour for the counter).
  EXPECT_DOUBLE_EQ(counter->get_progress()["next-crawl-time"].get<double>(), T0 + 300 + 3600);
  stop(*counter);
  EXPECT_EQ(clock_.pending(), 0u);
  // Saved at stop: a new crawler knows the finished cycle.
  EXPECT_EQ(bucket_counter()->get_state()["last-cycle-finished"], 0);
}

TEST_F(CrawlerTest, BucketCounterCountsAcrossManySlicesAndKeepsOnlyTheLastCompleteCycle) {
  for (const char* bucket : {"22/22aaa", "22/22bbb", "ab/abccc", "zz/zzddd"})
    fs::create_directories(store().shares() / bucket);
  auto counter = bucket_counter(quick(/*one_step=*/true));
  run_one_cycle(*counter);
  EXPECT_EQ(counter->last_complete_bucket_count(), 4u);
  json state = counter->get_state();
  EXPECT_EQ(state["storage-index-samples"]["22"], json::parse(R"([0, ["22aaa", "22bbb"]])"));
  fs::create_directories(store().shares() / "qq" / "qqeee");
  counter = bucket_counter();  // the same state, now in whole-cycle slices
  run_one_cycle(*counter);
  state = counter->get_state();
  EXPECT_EQ(counter->last_complete_bucket_count(), 5u);
  EXPECT_EQ(state["bucket-counts"].size(), 1u);
  EXPECT_TRUE(state["bucket-counts"].contains("1"));
  EXPECT_EQ(state["storage-index-samples"]["22"][0], 1);
}

TEST_F(CrawlerTest, SlicesStopAfterTheirCpuTimeAndSleepNineTimesAsLong) {
  fs::create_directories(store().shares() / "ab" / "abccc");
  SteppingClock stepping(clock_, 0.001);
  BucketCountingCrawler counter(stepping, store_, store_ / "bucket_counter.state", 1,
                                {10, 0.1, 1.0, 3600});
  start(counter);
  clock_.advance(10);  // the first slice runs after the slow start
  json progress = counter.get_progress();
  ASSERT_TRUE(progress["cycle-in-progress"].get<bool>());
  const double done = progress["cycle-complete-percentage"].get<double>();
  EXPECT_GT(done, 0.0);
  EXPECT_LT(done, 100.0);
  // The slice took a little over its second of clock time (one prefix and the state save
  // beyond it), so the sleep is nine times that: 10 % of the processor.
  const double sleep = progress["remaining-sleep-time"].get<double>();
  EXPECT_GE(sleep, 9.0);
  EXPECT_LT(sleep, 9.0 * 1.2);
  EXPECT_TRUE(progress["estimated-cycle-complete-time-left"].is_number());
  // The cycle completes over a few more slices, then waits out the minimum cycle time.
  clock_.advance(60);
  progress = counter.get_progress();
  EXPECT_FALSE(progress["cycle-in-progress"].get<bool>());
  EXPECT_EQ(counter.last_complete_bucket_count(), 1u);
  EXPECT_GE(progress["remaining-wait-time"].get<double>(), 3600 - 60);
  stop(counter);
}

TEST_F(CrawlerTest, DamagedStateFileStartsAFreshCycleWithALogLine) {
  const fs::path file = store_ / "bucket_counter.state.json";
  const std::vector<std::string> damaged = {
      R"({"version": 1, "last-cycle-fin)",                    // truncated
      "not json at all",                                      // not JSON
      "[1, 2, 3]",                                            // not an object
      R"({"version": 2, "last-cycle-finished": 4})",          // unknown version
      R"({"version": 1, "last-complete-prefix": "!!"})",      // not a prefix
      R"({"version": 1, "current-cycle": "three"})",          // wrong type
      R"({"version": 1, "bucket-counts": {"0": {"22": -1}}})",  // subclass key damaged
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    auto log = std::make_shared<varno_test::LogCapture>();
    runtime::add_log_sink(log);
    write_file(file, text);
    auto counter = bucket_counter();
    runtime::remove_log_sink(log);
    json state = counter->get_state();
    EXPECT_EQ(state["version"], 1);
    EXPECT_TRUE(state["current-cycle"].is_null());
    EXPECT_TRUE(state["last-cycle-finished"].is_null());
    EXPECT_TRUE(state["bucket-counts"].empty());
    EXPECT_TRUE(log->contains("starting a fresh cycle") || log->contains("starting afresh"));
    // And the crawler works from there.
    run_one_cycle(*counter);
    EXPECT_EQ(counter->last_complete_bucket_count(), 0u);
  }
}

TEST_F(CrawlerTest, StateIsWrittenAtomicallyWithoutLeftovers) {
  auto counter = bucket_counter();
  run_one_cycle(*counter);
  EXPECT_TRUE(fs::exists(store_ / "bucket_counter.state.json"));
  for (const auto& entry : fs::directory_iterator(store_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  json saved = json::parse(read_file(store_ / "bucket_counter.state.json"));
  EXPECT_EQ(saved, counter->get_state());
}

TEST_F(CrawlerTest, OlderFormatFilesRefuseTheCrawlerAndTheNode) {
  EXPECT_NO_THROW(refuse_unmigrated_crawler_state(store_));
  for (const char* name :
       {"lease_checker.state", "bucket_counter.state", "lease_checker.history"}) {
    SCOPED_TRACE(name);
    write_file(store_ / name, "\x80\x02}q\x00.");
    try {
      refuse_unmigrated_crawler_state(store_);
      ADD_FAILURE() << "no refusal";
    } catch (const MigratePickleFileError& e) {
      EXPECT_EQ(e.old_file(), store_ / name);
      EXPECT_THAT(e.what(), ::testing::HasSubstr((store_ / name).string()));
    }
    if (std::string(name).starts_with("lease_checker"))
      EXPECT_THROW(lease_checker({}), MigratePickleFileError);
    else
      EXPECT_THROW(bucket_counter(), MigratePickleFileError);
    fs::remove(store_ / name);
  }
  // A configured name already ending in ".json" is used as it is.
  BucketCountingCrawler named(clock_, store_, store_ / "counter.json");
  EXPECT_EQ(named.state_file(), store_ / "counter.json");
}

// --- lease checker ----------------------------------------------------------------------

TEST_F(CrawlerTest, UnknownExpirationModeIsRefused) {
  ExpirationPolicy policy;
  policy.mode = "sometimes";
  try {
    lease_checker(policy);
    ADD_FAILURE() << "accepted";
  } catch (const BadExpirationModeError& e) {
    EXPECT_STREQ(e.what(), "GC mode 'sometimes' must be 'age' or 'cutoff-date'");
  }
}

// One tree, every rule. Leases are described by the time they were granted or last renewed
// (expiration = grant + 31 days).
struct ExpiryCase {
  const char* name;
  ExpirationPolicy policy;
  // Which of the four shares are gone after one cycle: immutable old, immutable recent,
  // mutable old, mutable recent.
  std::array<bool, 4> removed;
};

class LeaseExpiryRules : public CrawlerTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(LeaseExpiryRules, RemoveExactlyWhatTheConfiguredRuleSays) {
  const ExpiryCase& c = GetParam();
  const double old_grant = T0 - 40 * DAY;     // expired 9 days ago
  const double recent_grant = T0 - 20 * DAY;  // expires in 11 days
  const std::array<fs::path, 4> files = {
      add_immutable('A', 0, {old_grant + MONTH}), add_immutable('B', 0, {recent_grant + MONTH}),
      add_mutable('C', 0, {old_grant + MONTH}), add_mutable('D', 0, {recent_grant + MONTH})};
  const fs::path corrupt = add_corrupt('E', 3);
  auto checker = lease_checker(c.policy);
  run_one_cycle(*checker);

  std::size_t removed_count = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(!fs::exists(files[i]), c.removed[i]) << files[i];
    // A removed share takes its emptied bucket and prefix directories along.
    EXPECT_EQ(!fs::exists(files[i].parent_path().parent_path()), c.removed[i]);
    removed_count += c.removed[i];
  }
  EXPECT_TRUE(fs::exists(corrupt));

  json history = checker->read_history();
  ASSERT_TRUE(history.contains("0"));
  const json& record = history["0"];
  const json& space = record["space-recovered"];
  EXPECT_EQ(space["examined-shares"], 4);
  EXPECT_EQ(space["examined-shares-mutable"], 2);
  EXPECT_EQ(space["examined-buckets"], 5);
  EXPECT_EQ(space["examined-buckets-unknown"], 1);
  // The leases' own rule removes the two old shares, whatever is configured.
  EXPECT_EQ(space["original-shares"], 2);
  EXPECT_EQ(space["original-buckets"], 2);
  EXPECT_EQ(space["actual-shares"], c.policy.enabled ? removed_count : 0);
  EXPECT_EQ(space["actual-buckets"], c.policy.enabled ? removed_count : 0);
  EXPECT_EQ(space["actual-sharebytes-immutable"].get<int>() > 0,
            c.policy.enabled && (c.removed[0] || c.removed[1]));
  if (!c.policy.enabled) {
    EXPECT_GT(space["configured-shares"].get<int>(), 0);
  }
  EXPECT_EQ(record["corrupt-shares"], json::array({json::array({si_b32('E'), 3})}));
  EXPECT_EQ(record["expiration-enabled"], c.policy.enabled);
  EXPECT_EQ(record["configured-expiration-mode"][0], c.policy.mode);
  EXPECT_EQ(record["leases-per-share-histogram"], json::parse(R"({"1": 4})"));
  // Ages: two leases 20 days old, two 40 days old.
  EXPECT_EQ(record["lease-age-histogram"],
            json::parse("[[1728000, 1814400, 2], [3456000, 3542400, 2]]"));
  // Between cycles the state shows history but no cycle-to-date.
  json state = checker->get_state();
  EXPECT_FALSE(state.contains("cycle-to-date"));
  EXPECT_EQ(state["history"], history);
}

ExpirationPolicy policy(bool enabled, std::string mode, std::optional<std::int64_t> override_s,
                        std::optional<std::int64_t> cutoff,
                        std::set<std::string> types = {"mutable", "immutable"}) {
  return {enabled, std::move(mode), override_s, cutoff, std::move(types)};
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LeaseExpiryRules,
    ::testing::Values(
        ExpiryCase{"AgeByOwnExpiration", policy(true, "age", {}, {}), {true, false, true, false}},
        // 10-day override: the 20-day-old leases are expired too, though still valid.
        ExpiryCase{"AgeOverrideShort", policy(true, "age", 10 * 86400, {}), {true, true, true, true}},
        // 30-day override: 40 days old is expired, 20 days old is not.
        ExpiryCase{"AgeOverride30Days", policy(true, "age", 2592000, {}), {true, false, true, false}},
        // 60-day override keeps even leases past their own expiration.
        ExpiryCase{"AgeOverrideLong", policy(true, "age", 60 * 86400, {}), {false, false, false, false}},
        ExpiryCase{"CutoffBetween", policy(true, "cutoff-date", {}, T0 - 30 * 86400),
                   {true, false, true, false}},
        ExpiryCase{"CutoffAfterAll", policy(true, "cutoff-date", {}, T0), {true, true, true, true}},
        ExpiryCase{"ImmutableOnly", policy(true, "age", {}, {}, {"immutable"}),
                   {true, false, false, false}},
        ExpiryCase{"MutableOnly", policy(true, "age", {}, {}, {"mutable"}),
                   {false, false, true, false}},
        ExpiryCase{"Disabled", policy(false, "age", {}, {}), {false, false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrawlerTest, ExpiryFollowsTheClockAcrossTheLeaseBoundaryAndSparesLiveLeases) {
  // A cycle runs every 12 hours after the first at T0 + 10; one falls on the boundary itself.
  const double boundary = T0 + 10 + 10 * 43200;
  const fs::path single = add_immutable('A', 0, {boundary});
  const fs::path mixed = add_mutable('B', 1, {T0 - DAY, boundary + 100 * DAY});
  auto checker = lease_checker(policy(true, "age", {}, {}), quick(false, 43200));
  start(*checker);
  clock_.advance(10);  // first cycle, before the boundary
  EXPECT_EQ(checker->get_state()["last-cycle-finished"], 0);
  EXPECT_TRUE(fs::exists(single));
  ASSERT_TRUE(fs::exists(mixed));
  EXPECT_EQ(MutableShareFile(mixed).get_leases().size(), 1u);  // only the expired one went

  clock_.set(boundary);  // a lease expiring this very second has not yet expired
  EXPECT_EQ(checker->get_state()["last-cycle-finished"], 10);
  EXPECT_TRUE(fs::exists(single));
  clock_.set(boundary + 43200);  // the next cycle runs after the boundary
  EXPECT_GE(checker->get_state()["last-cycle-finished"].get<int>(), 1);
  EXPECT_FALSE(fs::exists(single));
  EXPECT_FALSE(fs::exists(single.parent_path()));
  EXPECT_TRUE(fs::exists(mixed));
  stop(*checker);
}

TEST_F(CrawlerTest, LastLeaseCancelledDeletesMutableShareButOtherFilesKeepTheDirectory) {
  const fs::path share = add_mutable('A', 0, {T0 - DAY});
  write_file(share.parent_path() / "notes", "not a share");
  auto checker = lease_checker(policy(true, "age", {}, {}));
  run_one_cycle(*checker);
  EXPECT_FALSE(fs::exists(share));
  EXPECT_TRUE(fs::exists(share.parent_path() / "notes"));
}

TEST_F(CrawlerTest, CorruptSharesAreKeptAndCountedAndTheCrawlGoesOn) {
  const fs::path short_file = store().share_file(si('A'), 0);
  write_file(short_file, "\x00\x00");
  const fs::path bad_version = add_corrupt('A', 1);
  // A version-2 header counting five leases that the file has no room for.
  const fs::path bad_count = store().share_file(si('A'), 2);
  write_file(bad_count, be(2, 4) + be(10, 4) + be(5, 4) + "0123456789");
  const fs::path good = add_immutable('B', 0, {T0 - DAY});
  auto checker = lease_checker(policy(true, "age", {}, {}));
  auto log = std::make_shared<varno_test::LogCapture>();
  runtime::add_log_sink(log);
  run_one_cycle(*checker);
  runtime::remove_log_sink(log);
  EXPECT_TRUE(fs::exists(short_file));
  EXPECT_TRUE(fs::exists(bad_version));
  EXPECT_TRUE(fs::exists(bad_count));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_TRUE(log->contains("lease-checker error processing " + short_file.string()));
  const json record = checker->read_history()["0"];
  EXPECT_EQ(record["corrupt-shares"].size(), 3u);
  EXPECT_EQ(record["space-recovered"]["actual-shares"], 1);
  EXPECT_EQ(record["space-recovered"]["examined-buckets-unknown"], 1);
}

TEST_F(CrawlerTest, RestartMidCycleResumesAfterTheLastCompleteBucketKeepingItsStatistics) {
  // Three buckets in one prefix directory, one more elsewhere.
  // Storage indexes sharing a prefix: vary only the last byte.
  auto same_prefix_si = [&](int i) { return std::string(15, 'A') + static_cast<char>('a' + i); };
  std::vector<std::string> sis;
  for (int i = 0; i < 3; ++i) {
    sis.push_back(same_prefix_si(i));
    ShareFile share(store().share_file(sis.back(), 0), 4, true);
    share.add_lease(LeaseInfo(0, secret('r'), secret('c'), T0 + DAY, std::nullopt));
  }
  add_immutable('z', 0, {T0 + DAY});
  const std::string prefix = ferrowind::util::si_b2a(sis[0]).substr(0, 2);

  auto checker = lease_checker(policy(false, "age", {}, {}), quick(/*one_step=*/true));
  // Slice until the first bucket of that prefix is done, then "crash": drop the crawler
  // without stopping it, keeping only what the slices saved.
  for (int i = 0; i < 2000; ++i) {
    checker->start_slice();
    if (checker->get_state()["last-complete-bucket"].is_string()) break;
  }
  json before = checker->get_state();
  ASSERT_EQ(before["last-complete-bucket"], ferrowind::util::si_b2a(sis[0]));
  checker.reset();

  auto resumed = lease_checker(policy(false, "age", {}, {}), quick(/*one_step=*/true));
  json after = resumed->get_state();
  EXPECT_EQ(after["current-cycle"], 0);
  EXPECT_EQ(after["last-complete-bucket"], before["last-complete-bucket"]);
  EXPECT_EQ(after["cycle-to-date"]["space-recovered"]["examined-shares"], 1);
  EXPECT_TRUE(after["estimated-current-cycle"]["space-recovered"]["examined-shares"].is_null() ||
              after["estimated-current-cycle"]["space-recovered"]["examined-shares"].is_number());
  run_one_cycle(*resumed);
  // Every share examined exactly once over the interrupted cycle.
  EXPECT_EQ(resumed->read_history()["0"]["space-recovered"]["examined-shares"], 4);
  EXPECT_EQ(resumed->read_history()["0"]["leases-per-share-histogram"]["1"], 4);
}

TEST_F(CrawlerTest, EstimatesScaleTheCycleToDateByTheCompletedShare) {
  add_immutable('A', 0, {T0 + DAY});
  auto checker = lease_checker(policy(false, "age", {}, {}), quick(/*one_step=*/true));
  checker->start_slice();  // first prefix only: 0 % complete
  json state = checker->get_state();
  EXPECT_TRUE(state["estimated-remaining-cycle"]["space-recovered"]["examined-shares"].is_null());
  EXPECT_EQ(state["cycle-to-date"]["expiration-enabled"], false);
  for (int i = 0; i < 511; ++i) checker->start_slice();  // half the prefixes
  state = checker->get_state();
  const double p = checker->get_progress()["cycle-complete-percentage"].get<double>() / 100;
  ASSERT_GT(p, 0);
  const double seen = state["cycle-to-date"]["space-recovered"]["examined-shares"].get<double>();
  EXPECT_DOUBLE_EQ(
      state["estimated-current-cycle"]["space-recovered"]["examined-shares"].get<double>(),
      seen + seen * (1 - p) / p);
}

TEST_F(CrawlerTest, HistoryKeepsTheTenMostRecentCycles) {
  add_immutable('A', 0, {T0 + 1000 * DAY});
  auto checker = lease_checker(policy(false, "age", {}, {}), quick(false, 100));
  start(*checker);
  clock_.advance(10);
  for (int i = 0; i < 11; ++i) clock_.advance(100);
  EXPECT_EQ(checker->get_state()["last-cycle-finished"], 11);
  json history = checker->read_history();
  std::set<std::string> keys;
  for (const auto& [key, value] : history.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  EXPECT_EQ(history["11"]["cycle-start-finish-times"][0], history["11"]["cycle-start-finish-times"][1]);
  stop(*checker);
}

TEST_F(CrawlerTest, DamagedHistoryFileIsReplacedNotFatal) {
  write_file(store_ / "lease_checker.history.json", "{\"0\": ");
  auto checker = lease_checker(policy(false, "age", {}, {}));
  run_one_cycle(*checker);
  EXPECT_TRUE(checker->read_history().contains("0"));
}

// --- as children of the storage server ---------------------------------------------------

TEST_F(CrawlerTest, StorageServerRunsBothCrawlersAndReportsTheBucketCount) {
  add_immutable('A', 0, {T0 - DAY});
  add_immutable('B', 0, {T0 + DAY});
  StorageServerOptions options;
  options.expiration.enabled = true;
  StorageServer server(store_, nodeid('N'), clock_, options);
  EXPECT_EQ(server.get_stats().count("storage_server.total_bucket_count"), 0u);
  start(server);
  clock_.advance(300);  // the bucket counter's slow start
  EXPECT_EQ(server.get_stats().at("storage_server.total_bucket_count"), 2.0);
  EXPECT_TRUE(fs::exists(store().share_file(si('A'), 0)));
  clock_.advance(60);  // the lease checker's
  EXPECT_FALSE(fs::exists(store().share_file(si('A'), 0)));
  EXPECT_TRUE(fs::exists(store().share_file(si('B'), 0)));
  stop(server);
  EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(CrawlerTest, StorageServerRefusesToStartBesideAnOlderFormatCrawlerFile) {
  write_file(store_ / "lease_checker.history", "old");
  EXPECT_THROW(StorageServer(store_, nodeid('N'), clock_), MigratePickleFileError);
}

}  // namespace
