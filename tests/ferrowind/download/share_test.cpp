// The share reader against shares this test packs itself, field by field, in both header
// versions, served by an in-memory bucket reader: whole files read back, every byte of a
// share flipped in turn, and shares whose sizes and offsets lie.

#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/download/share.hpp"
#include "ferrowind/download/packed_file.hpp"
#include "ferrowind/immutable/uri_extension.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace {

using namespace ferrowind;
using namespace ferrowind::download;
namespace asio = boost::asio;

using download_test::be;
using download_test::PackedFile;

// Serves one share's bytes; records the reads and the corruption advice.
class MemoryReader final : public immutable::IBucketReader {
 public:
  explicit MemoryReader(std::string share) : share(std::move(share)) {}
  asio::awaitable<std::string> read(std::uint64_t offset, std::uint64_t length) override {
    reads.push_back({offset, length});
    if (fail_reads) throw std::runtime_error("disk on fire");
    std::string answer = offset >= share.size() ? "" : share.substr(offset, length);
    answer += extra;
    co_return answer;
  }
  // Each answer in a buffer of its own, watched, as answers arrive in frames.
  asio::awaitable<remote::Bytes> read_shared(std::uint64_t offset, std::uint64_t length) override {
    std::string answer = co_await read(offset, length);
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(answer.begin(), answer.end());
    answer_buffers.push_back(owner);
    co_return remote::Bytes(owner, 0, owner->size());
  }
  std::size_t answer_buffers_held() const {
    return static_cast<std::size_t>(std::count_if(answer_buffers.begin(), answer_buffers.end(),
                                                  [](const auto& b) { return !b.expired(); }));
  }
  asio::awaitable<void> advise_corrupt_share(std::string reason) override {
    advice.push_back(std::move(reason));
    co_return;
  }
  std::string share;
  std::string extra;  // appended to every answer: a server that answers more than asked
  bool fail_reads = false;
  std::vector<Range> reads;
  std::vector<std::string> advice;
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> answer_buffers;
};

class ShareReading : public testing::Test {
 protected:
  struct Reading {
    std::shared_ptr<FileState> file;
    std::vector<std::shared_ptr<MemoryReader>> readers;
    std::vector<std::shared_ptr<Share>> shares;
  };
  Reading make(const PackedFile& f, std::vector<std::string> share_bytes = {}) {
    if (share_bytes.empty()) share_bytes = f.shares;
    Reading r;
    r.file = std::make_shared<FileState>(f.params);
    for (std::size_t sh = 0; sh < share_bytes.size(); ++sh) {
      auto reader = std::make_shared<MemoryReader>(share_bytes[sh]);
      r.readers.push_back(reader);
      r.shares.push_back(std::make_shared<Share>(
          ShareSource{reader, "server" + std::to_string(sh), "s" + std::to_string(sh), tolerant},
          static_cast<int>(sh), r.file, std::make_shared<CommonShare>(), 0.0));
    }
    return r;
  }
  // Share 0 of `f` (a version 1 layout, data at 36) with one byte of segment 1's block
  // flipped on disk; and the start of the corruption advice that names that block.
  Reading with_bad_block_of_segment_1(const PackedFile& f) {
    std::vector<std::string> bytes = f.shares;
    bytes[0][V1_DATA_OFFSET + f.segment_size / f.k + 3] ^= 1;
    return make(f, bytes);
  }
  static std::string advice_for_block_of_segment_1(const PackedFile& f) {
    const std::uint64_t block = f.segment_size / f.k;
    return "corruption in share[" + std::to_string(V1_DATA_OFFSET + block) + "-" +
           std::to_string(V1_DATA_OFFSET + 2 * block) + "): ";
  }
  static constexpr std::uint64_t V1_DATA_OFFSET = 36;

  BlockOutcome get(const std::shared_ptr<Share>& share, std::uint64_t segnum, std::uint64_t ahead = 0) {
    return runtime::run_until_complete(io_, Share::get_block(share, segnum, LookAhead{ahead, ahead}));
  }
  // Each segment from the first k shares (in order) that give a good block; the ciphertext
  // hash checked. Records every outcome per share.
  std::string read_all(Reading& r, std::map<int, std::vector<BlockState>>* outcomes = nullptr) {
    std::string out;
    const std::uint64_t k = static_cast<std::uint64_t>(r.file->params().k);
    for (std::uint64_t seg = 0;; ++seg) {
      if (r.file->have_ueb() && seg >= r.file->sizes().num_segments) break;
      std::vector<std::string> got;
      std::vector<int> ids;
      for (auto& share : r.shares) {
        if (got.size() == k) break;
        if (!share->alive()) continue;
        BlockOutcome o = get(share, seg);
        if (outcomes) (*outcomes)[share->shnum()].push_back(o.state);
        if (o.state == BlockState::COMPLETE) {
          got.push_back(o.block.str());
          ids.push_back(share->shnum());
        }
      }
      if (got.size() < k) throw std::runtime_error("not enough shares");
      const ActualSizes& s = r.file->sizes();
      crypto::CRSDecoder decoder;
      decoder.set_params(seg + 1 == s.num_segments ? s.tail_segment_padded : s.segment_size,
                         static_cast<int>(k), r.file->params().n);
      std::vector<std::string_view> views(got.begin(), got.end());
      std::string segment;
      for (const auto& piece : decoder.decode(views, ids)) segment += piece;
      segment.resize(s.segment_length(seg));
      r.file->ciphertext_hash_tree().set_hashes(
          {}, {{static_cast<std::size_t>(seg), util::crypttext_segment_hash(segment)}});
      out += segment;
    }
    return out;
  }
  asio::io_context io_;
  bool tolerant = false;  // whether the servers tolerate reads past the end of a share
};

TEST_F(ShareReading, PackedSharesOfBothHeaderVersionsReadBack) {
  struct Case {
    int version;
    std::size_t size;
  };
  // One segment; a short tail; a tail that fills its segment; a tail of one byte.
  for (const Case& c : {Case{1, 30}, Case{1, 100}, Case{2, 100}, Case{2, 120}, Case{1, 81}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " size " + std::to_string(c.size));
    const PackedFile f(c.size, c.version);
    for (const std::vector<int>& order : {std::vector<int>{0, 1, 2}, std::vector<int>{2, 1, 0}}) {
      Reading r = make(f);
      std::vector<std::shared_ptr<Share>> ordered;
      for (int sh : order) ordered.push_back(r.shares[sh]);
      r.shares = ordered;
      EXPECT_EQ(read_all(r), f.ciphertext);
      for (const auto& reader : r.readers) EXPECT_TRUE(reader->advice.empty());
    }
  }
}

TEST_F(ShareReading, EveryFlippedByteIsDetectedOrHarmless) {
  for (int version : {1, 2}) {
    const PackedFile f(100, version);
    const std::string& share0 = f.shares[0];
    for (std::size_t at = 0; at < share0.size(); ++at) {
      SCOPED_TRACE("version " + std::to_string(version) + " byte " + std::to_string(at));
      std::vector<std::string> bytes = f.shares;
      bytes[0][at] = static_cast<char>(bytes[0][at] ^ 0x41);
      Reading r = make(f, bytes);
      std::map<int, std::vector<BlockState>> outcomes;
      std::string got;
      ASSERT_NO_THROW(got = read_all(r, &outcomes));
      EXPECT_EQ(got, f.ciphertext);
      bool read = false;
      for (const Range& asked : r.readers[0]->reads) {
        if (asked.start <= at && at < asked.end()) read = true;
      }
      if (!read) continue;
      // A byte that was read and changed must not pass for a good block.
      const auto& states = outcomes[0];
      const bool all_complete =
          std::all_of(states.begin(), states.end(), [](BlockState s) { return s == BlockState::COMPLETE; });
      EXPECT_FALSE(all_complete && states.size() == f.segments() && r.shares[0]->alive());
    }
  }
}

TEST_F(ShareReading, CorruptBlocksAndHashesAreAdvisedAndBlocksStayUsable) {
  const PackedFile f(100, 1);
  // A bad block of segment 1: CORRUPT for it, the other blocks still COMPLETE.
  Reading r = with_bad_block_of_segment_1(f);
  EXPECT_EQ(get(r.shares[0], 0).state, BlockState::COMPLETE);
  const BlockOutcome bad = get(r.shares[0], 1);
  EXPECT_EQ(bad.state, BlockState::CORRUPT);
  EXPECT_TRUE(r.shares[0]->alive());
  EXPECT_TRUE(r.shares[0]->had_corruption());
  EXPECT_EQ(get(r.shares[0], 2).state, BlockState::COMPLETE);
  io_.restart();
  io_.run();  // the advice is sent on its own
  ASSERT_EQ(r.readers[0]->advice.size(), 1u);
  EXPECT_EQ(r.readers[0]->advice[0].rfind(advice_for_block_of_segment_1(f), 0), 0u) << r.readers[0]->advice[0];
  // A UEB that does not match the cap: DEAD and advised.
  std::vector<std::string> bad_ueb = f.shares;
  bad_ueb[1][bad_ueb[1].size() - 2] ^= 1;
  Reading u = make(f, bad_ueb);
  EXPECT_EQ(get(u.shares[1], 0).state, BlockState::DEAD);
  EXPECT_FALSE(u.shares[1]->alive());
  io_.restart();
  io_.run();
  EXPECT_EQ(u.readers[1]->advice.size(), 1u);
}

// Blocks whose own hash the caller checks: the share checks everything above the block, the
// caller's check_block then fails only a bad block, with the same advice.
TEST_F(ShareReading, BlocksCheckedByTheCallerFailOnlyThemselves) {
  const PackedFile f(100, 1);
  Reading r = with_bad_block_of_segment_1(f);
  const auto get_unchecked = [&](std::uint64_t segnum) {
    return runtime::run_until_complete(io_, Share::get_block(r.shares[0], segnum, {}, BlockCheck::BY_CALLER));
  };
  for (std::uint64_t segnum : {0, 1, 2}) {
    SCOPED_TRACE("segment " + std::to_string(segnum));
    const BlockOutcome o = get_unchecked(segnum);
    ASSERT_EQ(o.state, BlockState::COMPLETE);
    EXPECT_FALSE(o.verified);
    const auto checked = r.shares[0]->check_block(io_.get_executor(), segnum, util::block_hash(o.block.view()));
    if (segnum == 1) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->state, BlockState::CORRUPT);
      EXPECT_EQ(checked->failure.rfind("block hash failure: ", 0), 0u) << checked->failure;
    } else {
      EXPECT_FALSE(checked.has_value());
    }
  }
  EXPECT_TRUE(r.shares[0]->alive());
  EXPECT_TRUE(r.shares[0]->had_corruption());
  io_.restart();
  io_.run();
  ASSERT_EQ(r.readers[0]->advice.size(), 1u);
  EXPECT_EQ(r.readers[0]->advice[0].rfind(advice_for_block_of_segment_1(f) + "block hash failure: ", 0), 0u)
      << r.readers[0]->advice[0];
}

// Shares whose header lies: refused (DEAD) with the given text, never a crash, never a read
// of more than a genuine share of this file holds.
TEST_F(ShareReading, LyingSharesAreRefused) {
  const PackedFile f(100, 1);
  const std::string& good = f.shares[0];
  const auto with_field = [&](std::size_t at, std::uint64_t value) {
    std::string s = good;
    s.replace(at, 4, be(value, 4));
    return s;
  };
  const auto field = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(good[at + i]);
    return v;
  };
  const std::uint64_t ueb_at = field(32);
  const std::uint64_t sh_at = field(28);
  std::string huge_ueb = good;
  huge_ueb.replace(ueb_at, 4, be(2000, 4));
  struct Case {
    const char* name;
    std::string share;
    std::string failure_start;
  };
  const Case cases[] = {
      {"version 3", with_field(0, 3), "unknown version 3 (I understand 1 and 2)"},
      {"share hash region of 35 bytes", with_field(32, sh_at + 35),
       "share hashes malformed -- should be a multiple of 34 bytes -- not 35"},
      {"share hash region larger than a whole tree", with_field(32, sh_at + 34 * 8),
       "share hashes region of 272 bytes is larger"},
      {"block hash region of 33 bytes", with_field(28, field(24) + 33), ""},
      {"offsets out of order", with_field(16, 10), "offsets out of order"},
      {"UEB length 2000", huge_ueb, "URI extension block of 2000 bytes"},
      {"share cut before its UEB", good.substr(0, ueb_at + 2), "need ["},
      {"share cut in its data", good.substr(0, 50), "need ["},
      {"offset near 2^32", with_field(32, 0xfffffff0u), "share hashes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r = make(f, {c.share});
    const BlockOutcome o = get(r.shares[0], 0);
    EXPECT_EQ(o.state, BlockState::DEAD);
    EXPECT_EQ(o.failure.rfind(c.failure_start, 0), 0u) << o.failure;
    std::uint64_t asked = 0;
    for (const Range& read : r.readers[0]->reads) asked += read.length;
    EXPECT_LE(asked, good.size() + 2048) << "asked for more than a share holds";
  }
  // Version 2 offsets of 2^63: refused before any sum is formed.
  const PackedFile f2(100, 2);
  std::string far = f2.shares[0];
  far.replace(60, 8, be(std::uint64_t{1} << 63, 8));
  Reading r = make(f2, {far});
  EXPECT_EQ(get(r.shares[0], 0).failure, "offset too large");
}

TEST_F(ShareReading, LongAnswersFailedReadsAndSegmentsPastTheEnd) {
  const PackedFile f(100, 2);
  {
    Reading r = make(f);
    r.readers[0]->extra = "junk junk junk";
    EXPECT_EQ(get(r.shares[0], 0, 2).state, BlockState::COMPLETE);
    // What the share keeps of padded answers are copies: a server padding every answer
    // to the frame limit must not make it hold whole frames.
    EXPECT_EQ(r.readers[0]->answer_buffers_held(), 0u);
    EXPECT_EQ(get(r.shares[0], 3).state, BlockState::BADSEGNUM);
    EXPECT_EQ(get(r.shares[0], 2).state, BlockState::COMPLETE);
  }
  {
    Reading r = make(f);
    r.readers[0]->fail_reads = true;
    const BlockOutcome o = get(r.shares[0], 0);
    EXPECT_EQ(o.state, BlockState::DEAD);
    EXPECT_EQ(o.failure, "read failed: disk on fire");
    EXPECT_EQ(get(r.shares[0], 1).state, BlockState::DEAD);
  }
}

// Reading ahead asks for no more later blocks than the share may keep, so large blocks are
// read about once, not dropped unused and read again.
TEST_F(ShareReading, ReadAheadOfLargeBlocksReadsEachBlockAboutOnce) {
  const std::uint64_t segment = 1'200'000;  // blocks of 600,000 bytes
  const PackedFile f(8 * segment, 1, 0, segment);
  Reading r = make(f);
  for (std::uint64_t seg = 0; seg < 8; ++seg) {
    ASSERT_EQ(get(r.shares[0], seg, 3).state, BlockState::COMPLETE) << seg;
  }
  std::uint64_t asked = 0;
  for (const Range& read : r.readers[0]->reads) asked += read.length;
  EXPECT_LE(asked, f.shares[0].size() * 11 / 10);
}

// On servers that tolerate reads past the end, a share of a file cut at the default segment
// size gives its first block after one round of reads; other servers need one round per step.
// A wrong guess (another segment size) costs rounds, never the share.
TEST_F(ShareReading, OverrunTolerantServersGiveTheFirstBlockInOneRound) {
  struct Case {
    bool tolerant;
    int version;
    std::size_t size;
    std::uint64_t segment;
    std::size_t rounds;
  };
  const Case cases[] = {
      {true, 1, 300000, 131072, 1},  // three segments at the guessed size
      {true, 2, 300000, 131072, 2},  // the guess is a version 1 layout: 32 bytes off
      {true, 1, 1000, 1000, 1},      // one segment: the guess is the whole file
      {true, 1, 300000, 50000, 2},   // guessed 131072: the real hash offsets cost one more round
      {false, 1, 300000, 131072, 5}, // version, offsets, UEB length, UEB, the rest
      {false, 2, 1000, 400, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tolerant) + " v" + std::to_string(c.version) + " size " +
                 std::to_string(c.size) + " segment " + std::to_string(c.segment));
    const PackedFile f(c.size, c.version, 0, c.segment);
    tolerant = c.tolerant;
    Reading r = make(f);
    EXPECT_EQ(get(r.shares[1], 0).state, BlockState::COMPLETE);
    EXPECT_EQ(r.shares[1]->rounds(), c.rounds);
    // Never more than the share holds plus the speculative 1024 + 2048 bytes.
    std::uint64_t asked = 0;
    for (const Range& read : r.readers[1]->reads) asked += read.length;
    EXPECT_LE(asked, f.shares[1].size() + 3072);
    // The rest of the file reads back from these shares.
    EXPECT_EQ(read_all(r), f.ciphertext);
  }
  tolerant = false;
}

// A share read from segment `start` to the end with three segments of block look-ahead
// reads each group of four blocks with every hash node their checks need in one round:
// after the first block's rounds (version, offsets, UEB length, UEB, the rest), one round
// per group. With hash look-ahead to the end, the first block's last round also brings
// every node the later checks need, so each later round is one read: the group's blocks.
TEST_F(ShareReading, LookAheadReadsTheHashNodesOfLaterSegmentsWithTheirBlocks) {
  const PackedFile f(40 * 36 + 17, 1);  // 37 segments: a tree with padding leaves
  const std::uint64_t segments = f.segments();
  for (const bool hashes_to_the_end : {false, true}) {
    for (std::uint64_t start : {0, 6, 13, 33, 36}) {
      SCOPED_TRACE("from segment " + std::to_string(start) + (hashes_to_the_end ? ", hashes to the end" : ""));
      Reading r = make(f);
      std::size_t reads_for_first = 0;
      for (std::uint64_t segnum = start; segnum < segments; ++segnum) {
        const std::uint64_t rest = segments - 1 - segnum;
        const LookAhead ahead{std::min<std::uint64_t>(3, rest), hashes_to_the_end ? rest : std::min<std::uint64_t>(3, rest)};
        const BlockOutcome o = runtime::run_until_complete(io_, Share::get_block(r.shares[1], segnum, ahead));
        ASSERT_EQ(o.state, BlockState::COMPLETE);
        EXPECT_TRUE(o.block.view() == f.blocks[1][segnum]);
        if (segnum == start) reads_for_first = r.readers[1]->reads.size();
      }
      const std::uint64_t groups = (segments - start + 3) / 4;
      EXPECT_EQ(r.shares[1]->rounds(), 4 + groups);
      if (hashes_to_the_end) {
        EXPECT_EQ(r.readers[1]->reads.size() - reads_for_first, groups - 1);
      }
    }
  }
}

TEST(DownloadStatusTexts, StatusProgressAndActivity) {
  DownloadStatus status("si", 1000);
  EXPECT_EQ(status.get_status(), "idle");
  EXPECT_EQ(status.get_progress(), 0.0);
  EXPECT_FALSE(status.get_active());
  auto read = status.add_read_event(0, 400, 1.0);
  auto s3 = status.add_segment_request(3, 1.0);
  EXPECT_EQ(status.get_status(), "fetching segment 3");
  auto s1 = status.add_segment_request(1, 1.5);
  auto s5 = status.add_segment_request(5, 1.5);
  EXPECT_EQ(status.get_status(), "fetching segments 1,3,5");
  s3->finish_time = 2.0;
  s3->success = true;
  s5->finish_time = 2.0;  // failed
  s1->finish_time = 2.0;
  s1->cancelled = true;   // not an error
  EXPECT_EQ(status.get_status(), "idle; errors on segment 5");
  auto s7 = status.add_segment_request(7, 2.5);
  s7->finish_time = 3.0;
  EXPECT_EQ(status.get_status(), "idle; errors on segments 5,7");
  read->bytes_returned = 100;
  EXPECT_TRUE(status.get_active());
  EXPECT_DOUBLE_EQ(status.get_progress(), 0.25);
  read->finish_time = 3.0;
  EXPECT_FALSE(status.get_active());
  EXPECT_EQ(status.get_progress(), 1.0);
  EXPECT_EQ(status.get_started(), std::optional<double>(1.0));
  // Counters number the statuses of the process.
  DownloadStatus other("si", 1);
  EXPECT_EQ(other.get_counter(), status.get_counter() + 1);
  // The lists stay bounded, dropping finished entries first.
  auto keep = status.add_segment_request(9, 4.0);
  for (std::size_t i = 0; i < 2 * MAX_STATUS_EVENTS; ++i) {
    status.add_segment_request(i, 5.0)->finish_time = 5.0;
  }
  EXPECT_EQ(status.segment_events().size(), MAX_STATUS_EVENTS);
  EXPECT_NE(std::find(status.segment_events().begin(), status.segment_events().end(), keep),
            status.segment_events().end());
}

TEST(ReceivedRuns, OverlapsOverwriteAndTouchingRunsMerge) {
  ReceivedRuns runs;
  runs.add(10, "abcd");
  runs.add(14, "ef");        // touches: one run [10, 16)
  EXPECT_EQ(runs.get(10, 6), std::optional<std::string_view>("abcdef"));
  runs.add(20, "xy");
  EXPECT_FALSE(runs.get(15, 6).has_value());  // spans a gap
  runs.add(12, "ZZZZZZZZ");  // covers the gap and overwrites
  EXPECT_EQ(runs.get(10, 12), std::optional<std::string_view>("abZZZZZZZZxy"));
  EXPECT_EQ(runs.bytes(), 12u);
  EXPECT_FALSE(runs.get(9, 2).has_value());
  runs.add(0, "");
  EXPECT_EQ(runs.bytes(), 12u);
  // Owned data: kept as given when it touches nothing, merged like any other otherwise.
  runs.add_owned(30, std::string("owned"));
  runs.add_owned(22, std::string("!"));  // touches [10, 22)
  EXPECT_EQ(runs.get(10, 13), std::optional<std::string_view>("abZZZZZZZZxy!"));
  EXPECT_EQ(runs.take(30, 5).view(), "owned");  // a whole run: moved out
  EXPECT_FALSE(runs.has(Range{30, 1}));
  EXPECT_EQ(runs.take(12, 3).view(), "ZZZ");    // part of a run: a slice, the run stays
  EXPECT_TRUE(runs.has(Range{10, 13}));
  // Erasing a middle range keeps both sides; dropping by end removes whole runs only.
  runs.add_owned(40, std::string("0123456789"));
  runs.erase(Range{43, 4});
  EXPECT_EQ(runs.get(40, 3), std::optional<std::string_view>("012"));
  EXPECT_EQ(runs.get(47, 3), std::optional<std::string_view>("789"));
  EXPECT_FALSE(runs.has(Range{43, 1}));
  runs.erase(Range{0, 12});  // the front of [10, 23)
  EXPECT_FALSE(runs.has(Range{11, 1}));
  EXPECT_TRUE(runs.has(Range{12, 11}));
  runs.drop_ending_by(43);
  EXPECT_FALSE(runs.has(Range{12, 1}));
  EXPECT_FALSE(runs.has(Range{40, 1}));
  EXPECT_TRUE(runs.has(Range{47, 3}));
}

}  // namespace
