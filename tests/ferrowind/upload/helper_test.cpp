// Uploads through a helper, against a small helper written here that speaks the helper
// protocol over real TLS on 127.0.0.1: a file already in the grid, a file whose ciphertext
// the helper fetches (forwards, skipping ahead, and with requests the client must refuse),
// results the client must refuse (UEB fields that differ, malformed records), an old
// helper's share map, and the version check of the connection.

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/upload/helper.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

namespace asio = boost::asio;
using namespace ferrowind;
using namespace ferrowind::upload;
using remote::Value;

// The data is deterministic for a given seed, so each test uploads the same bytes on every run;
// each byte is the low 8 bits of one mt19937 output.
std::string random_data(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// One read the helper makes, and what came of it.
struct Read {
  std::uint64_t offset;
  std::uint64_t length;
  // Exactly one of `got` and `failure` ends up non-empty for a read that reached the client.
  std::string got;      // ciphertext answered
  std::string failure;  // or the failure text
};

// The upload helper of one file: runs its reads against the client's reader, then answers
// `results`.
class FakeUploadHelper final : public remote::Referenceable {
 public:
  // The version answer holds only the upload-helper protocol key mapped to an empty dict.
  FakeUploadHelper() : Referenceable(chk_upload_helper_schema()) {
    define("get_version", [](std::vector<Value>) -> asio::awaitable<Value> {
      Value::Entries entries;
      entries.emplace_back(Value::bytes(CHK_UPLOAD_HELPER_PROTOCOL_ID), Value::dict({}));
      co_return Value::dict(std::move(entries));
    });
    // The reads run in list order against the client's reader. A refused read only records its
    // failure text, so the later reads still run. The reader is closed before `results` is
    // answered.
    define("upload", [this](std::vector<Value> args) -> asio::awaitable<Value> {
      remote::RemoteReference reader = args[0].as_remote();
      size = (co_await reader.call("get_size")).as_uint64();
      for (Read& read : reads) {
        std::vector<Value> call_args;
        call_args.push_back(Value::unsigned_integer(read.offset));
        call_args.push_back(Value::unsigned_integer(read.length));
        try {
          const Value pieces = co_await reader.call("read_encrypted", std::move(call_args));
          // read_encrypted answers a list of byte pieces, and they are joined to form the
          // ciphertext for that read.
          for (const auto& piece : pieces.items()) read.got += piece.as_bytes().str();
        } catch (const remote::RemoteFailure& e) {
          read.failure = e.what();
        }
      }
      co_await reader.call("close");
      co_return results;
    });
  }
  std::vector<Read> reads;
  Value results;
  std::uint64_t size = 0;
};

class FakeHelper final : public remote::Referenceable {
 public:
  // With `with_protocol_key` false, the version dict lacks HELPER_PROTOCOL_ID, and the client's
  // version check must reject the helper.
  explicit FakeHelper(bool with_protocol_key = true) : Referenceable(helper_schema()) {
    define("get_version", [with_protocol_key](std::vector<Value>) -> asio::awaitable<Value> {
      Value::Entries entries;
      entries.emplace_back(Value::bytes(with_protocol_key ? HELPER_PROTOCOL_ID : "something-else"),
                           Value::dict({}));
      entries.emplace_back(Value::bytes("application-version"), Value::bytes("fake helper"));
      co_return Value::dict(std::move(entries));
    });
    // The storage index asked for is kept for comparison with the final cap. The answer is
    // (results, none) when no upload helper is set, meaning the file is already in the grid, and
    // (none, upload-helper reference) otherwise.
    define("upload_chk", [this](std::vector<Value> args) -> asio::awaitable<Value> {
      asked_si = args[0].as_bytes().str();
      std::vector<Value> answer;
      answer.push_back(upload_helper ? Value() : results);
      answer.push_back(upload_helper ? Value::local(upload_helper) : Value());
      co_return Value::tuple(std::move(answer));
    });
  }
  std::string asked_si;
  Value results;                                   // when the file is in the grid
  std::shared_ptr<FakeUploadHelper> upload_helper;  // when it is not
};

// The record a helper answers for `data` uploaded with k = 3, N = 10 (the node's defaults);
// `change` edits it.
Value results_for(const std::string& data, const std::function<void(HelperResults&)>& change = {}) {
  // Timing "total" = 1.5 is what the client reports as "helper_total"; share 0 is on server-a and
  // share 1 on server-b.
  HelperResults r;
  r.timings = {{"total", 1.5}, {"cumulative_fetch", 0.25}};
  r.sharemap = immutable::ShareMap{{0, {"server-a"}}, {1, {"server-b"}}};
  r.servermap = {{"server-a", {0}}, {"server-b", {1}}};
  r.file_size = data.size();
  r.ciphertext_fetched = data.size();
  // The segment size is derived the same way the client derives it: k = 3 and a maximum of 131072.
  const std::uint64_t segment = immutable::segment_size_for(data.size(), 3, 131072);
  r.uri_extension_data = {{"needed_shares", std::uint64_t{3}},
                          {"total_shares", std::uint64_t{10}},
                          {"segment_size", segment},
                          {"size", std::uint64_t{data.size()}},
                          {"codec_name", std::string("crs")}};
  r.uri_extension_hash = std::string(32, 'u');
  r.preexisting_shares = 0;
  r.pushed_shares = 10;
  // The edit is applied before encoding, so each failure case breaks exactly one field of an
  // otherwise valid record.
  if (change) change(r);
  return helper_results_to_value(r);
}

class HelperTest : public testing::Test {
 protected:
  HelperTest() {
    // Listening on port 0 takes a free port, and the location is then built from the port actually
    // bound, so furls from this tub point at it.
    helper_tub = std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral());
    const auto port = helper_tub->listen_on("tcp:0:interface=127.0.0.1");
    helper_tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    run(helper_tub->start());
    client_tub = std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral());
    run(client_tub->start());
    grid::ListenerSettings listener;
    // The broker makes its own tubs through this factory, on the same loop and clock as the rest
    // of the test.
    listener.make_tub = [this] {
      return std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral());
    };
    broker = std::make_unique<grid::StorageFarmBroker>(io.get_executor(), clock,
                                                       grid::StorageClientConfig{}, listener);
    run(broker->start());
  }
  // The uploader is stopped before the broker and tubs it uses, then the client tub, then the
  // helper tub.
  ~HelperTest() override {
    if (uploader) run(uploader->stop());
    uploader.reset();
    run(broker->stop());
    run(client_tub->stop());
    run(helper_tub->stop());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Drives the shared io_context until the task finishes and hands back its result or exception.
    return runtime::run_until_complete(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { runtime::run_until_complete(io, std::move(task)); }

  // Runs the loop until the uploader has a usable helper connection (or 30 s pass).
  bool connect(std::shared_ptr<FakeHelper> helper) {
    // The helper is reachable only through this furl, which is passed to the uploader as its
    // helper setting.
    const std::string furl = helper_tub->register_reference(helper);
    uploader = std::make_unique<Uploader>(io.get_executor(), clock, *broker,
                                          SecretHolder(std::string(32, 'l'), std::string(32, 'c')),
                                          worker, EncodingDefaults{}, nullptr, SelectionOptions{},
                                          helper_furl_setting(furl), client_tub.get());
    run(uploader->start());
    // At most 1500 waits of 20 ms each, i.e. 30 s, for the uploader to report a usable helper.
    for (int i = 0; i < 1500 && !uploader->get_helper_info().second; ++i) {
      asio::steady_timer timer(io, std::chrono::milliseconds(20));
      run([&]() -> asio::awaitable<void> { co_await timer.async_wait(asio::use_awaitable); }());
    }
    return uploader->get_helper_info().second;
  }

  // Computes the ciphertext the client should send for `data`: the same convergence secret as the
  // uploads, with default encoding parameters set before the key is asked for.
  std::string ciphertext_of(const std::string& data) {
    auto key = Data(data, std::string(32, 'c'));
    key->set_default_encoding_parameters({});
    auto encryptor = crypto::aes::create_encryptor(run(key->get_encryption_key(worker)));
    return crypto::aes::encrypt_data(encryptor, data);
  }

  asio::io_context io;
  // A real clock is used because the connections run over real TLS sockets.
  runtime::RealClock clock{io.get_executor()};
  runtime::WorkerPool worker{1};
  std::unique_ptr<remote::Tub> helper_tub, client_tub;
  std::unique_ptr<grid::StorageFarmBroker> broker;
  std::unique_ptr<Uploader> uploader;
};

TEST_F(HelperTest, FileAlreadyInTheGridSendsNoCiphertext) {
  auto helper = std::make_shared<FakeHelper>();
  const std::string data = random_data(5000, 1);
  helper->results = results_for(data, [](HelperResults& r) {
    r.pushed_shares = 0;
    r.preexisting_shares = 10;
    r.ciphertext_fetched = 0;
  });
  ASSERT_TRUE(connect(helper));
  auto results = run(uploader->upload(Data(data, std::string(32, 'c'))));
  const auto cap = caps::CHKFileURI::init_from_string(results->get_uri());
  // The cap's storage index must equal the one the client asked the helper about.
  EXPECT_EQ(*cap->get_storage_index(), helper->asked_si);
  EXPECT_EQ(cap->uri_extension_hash(), std::string(32, 'u'));
  EXPECT_EQ(cap->get_size(), data.size());
  EXPECT_EQ(results->preexisting_shares, 10);
  EXPECT_EQ(results->pushed_shares, 0);
  EXPECT_DOUBLE_EQ(results->timings.at("helper_total"), 1.5);
  EXPECT_EQ(results->sharemap.at(1), std::set<std::string>{"server-b"});
  // A finished upload must not stay in the running list.
  const auto statuses = uploader->running_uploads();
  EXPECT_TRUE(statuses.empty());
}

TEST_F(HelperTest, HelperFetchesTheCiphertextForwardsAndSkipsAhead) {
  auto helper = std::make_shared<FakeHelper>();
  helper->upload_helper = std::make_shared<FakeUploadHelper>();
  const std::string data = random_data(300000, 2);
  // Worked positions: read 0 takes bytes 0 to 51200. Read 1 skips to 100000 and ends at 151200.
  // Read 2 starts behind 151200, and read 3 asks for more than MAX_HELPER_READ. Read 4 starts at
  // 300001, past the 300000-byte file.
  helper->upload_helper->reads = {{0, 51200, {}, {}},
                                  // Skipping ahead encrypts and drops the gap.
                                  {100000, 51200, {}, {}},
                                  // Backwards, oversized, past the end: refused, not fatal.
                                  {0, 100, {}, {}},
                                  {151200, MAX_HELPER_READ + 1, {}, {}},
                                  {300001, 10, {}, {}},
                                  // The rest, asked for in one read past the end.
                                  {151200, 1 << 20, {}, {}}};
  helper->upload_helper->results = results_for(data);
  ASSERT_TRUE(connect(helper));
  auto results = run(uploader->upload(Data(data, std::string(32, 'c'))));
  const std::string ciphertext = ciphertext_of(data);
  const auto& reads = helper->upload_helper->reads;
  EXPECT_EQ(helper->upload_helper->size, data.size());
  EXPECT_EQ(reads[0].got, ciphertext.substr(0, 51200));
  EXPECT_EQ(reads[1].got, ciphertext.substr(100000, 51200));
  EXPECT_NE(reads[2].failure.find("behind the current position"), std::string::npos) << reads[2].failure;
  EXPECT_NE(reads[3].failure.find("more than"), std::string::npos) << reads[3].failure;
  EXPECT_NE(reads[4].failure.find("past the end"), std::string::npos) << reads[4].failure;
  EXPECT_EQ(reads[5].got, ciphertext.substr(151200));
  EXPECT_EQ(results->pushed_shares, 10);
  // The fetched count comes from the helper's record, which results_for sets to the file size.
  EXPECT_EQ(results->ciphertext_fetched, data.size());
  EXPECT_TRUE(caps::CHKFileURI::init_from_string(results->get_uri()) != nullptr);
}

TEST_F(HelperTest, ResultsTheClientCannotUseFailTheUpload) {
  const std::string data = random_data(4000, 3);
  struct Case {
    const char* name;
    Value record;
    const char* text;
  };
  // An empty entry list encodes as an empty dict, which has none of the fields the client needs.
  Value::Entries not_a_record;
  // Each record differs from what the client computes for the 4000-byte file in one field, and the
  // expected text names that field or its fault.
  const Case cases[] = {
      {"other k", results_for(data, [](HelperResults& r) { r.uri_extension_data["needed_shares"] = std::uint64_t{2}; }),
       "needed_shares = 2"},
      {"other size", results_for(data, [](HelperResults& r) { r.uri_extension_data["size"] = std::uint64_t{4001}; }),
       "size = 4001"},
      {"other segment size",
       results_for(data, [](HelperResults& r) { r.uri_extension_data["segment_size"] = std::uint64_t{3999}; }),
       "segment_size = 3999"},
      {"no total_shares", results_for(data, [](HelperResults& r) { r.uri_extension_data.erase("total_shares"); }),
       "no usable 'total_shares'"},
      {"short UEB hash", results_for(data, [](HelperResults& r) { r.uri_extension_hash = "short"; }),
       "malformed UEB hash"},
      {"share number out of range",
       results_for(data, [](HelperResults& r) { (*r.sharemap)[300] = {"x"}; }), "out of range"},
      {"empty record", Value::dict(std::move(not_a_record)), "no usable"},
  };
  // Each case gets a new helper and uploader, and the uploader is stopped and dropped at the end,
  // so no connection carries over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = std::make_shared<FakeHelper>();
    helper->results = c.record;
    ASSERT_TRUE(connect(helper));
    try {
      run(uploader->upload(Data(data, std::string(32, 'c'))));
      // ADD_FAILURE is non-fatal, so an accepted record still lets the uploader be stopped and the
      // other cases run.
      ADD_FAILURE() << "accepted";
    } catch (const HelperResultsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    run(uploader->stop());
    uploader.reset();
  }
}

TEST_F(HelperTest, OldHelperShareMapIsDropped) {
  const std::string data = random_data(4000, 4);
  Value record = results_for(data);
  // The sharemap entry is swapped for an old-style dict mapping share number 0 to a single server
  // string instead of a set.
  for (auto& [key, value] : record.entries()) {
    if (key.as_bytes().str() == "sharemap") {
      Value::Entries old;
      old.emplace_back(Value::integer(0), Value::bytes("server-a"));
      value = Value::dict(std::move(old));
    }
  }
  auto helper = std::make_shared<FakeHelper>();
  helper->results = record;
  ASSERT_TRUE(connect(helper));
  auto results = run(uploader->upload(Data(data, std::string(32, 'c'))));
  // The old-style map yields an empty share map, but the upload still succeeds, and the servermap
  // keeps both servers.
  EXPECT_TRUE(results->sharemap.empty());
  EXPECT_EQ(results->servermap.size(), 2u);
}

TEST_F(HelperTest, HelperWithoutTheProtocolKeyIsNotUsed) {
  auto helper = std::make_shared<FakeHelper>(false);
  const std::string furl = helper_tub->register_reference(helper);
  // The connection is driven directly, without an uploader, so its failure text can be read.
  HelperConnection connection(*client_tub, clock, furl);
  connection.start();
  // The wait ends once a failure has been recorded, or after the same 30 s limit as connect.
  for (int i = 0; i < 1500 && connection.last_failure().empty(); ++i) {
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    run([&]() -> asio::awaitable<void> { co_await timer.async_wait(asio::use_awaitable); }());
  }
  EXPECT_FALSE(connection.helper().has_value());
  EXPECT_NE(connection.last_failure().find("InsufficientVersionError: needed " +
                                           std::string(HELPER_PROTOCOL_ID)),
            std::string::npos)
      << connection.last_failure();
  connection.stop();
  // "None" and the empty string both mean no helper; any other value is used as the furl
  // unchanged.
  EXPECT_FALSE(helper_furl_setting("None"));
  EXPECT_FALSE(helper_furl_setting(""));
  EXPECT_EQ(helper_furl_setting("pb://x"), "pb://x");
}

}  // namespace
