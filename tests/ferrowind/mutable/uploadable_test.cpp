// The uploadables a publish reads: bytes, a seekable stream, and the framing of an in-place
// change by the old plaintext of the segments it touches.

#include "ferrowind/mutable/uploadable.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace mutable_test {
namespace {

using namespace ferrowind::mutable_;

std::string read_all(IMutableUploadable& u, std::uint64_t step) {
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    std::string got;
    for (const std::string& piece : u.read(step)) got += piece;
    if (got.empty()) break;
    EXPECT_LE(got.size(), step);
    out += got;
  }
  return out;
}

TEST(MutableUploadables, DataAndStreamsReadFrontToBack) {
  for (std::uint64_t step : {1, 3, 7, 100}) {
    MutableData data("0123456789");
    EXPECT_EQ(data.get_size(), 10u);
    EXPECT_EQ(read_all(data, step), "0123456789");
    EXPECT_EQ(data.pos(), 10u);
    auto stream = std::make_unique<std::istringstream>("abcdefghij");
    stream->seekg(4);  // rewound at creation
    MutableFileHandle handle(std::move(stream));
    EXPECT_EQ(handle.get_size(), 10u);
    EXPECT_EQ(read_all(handle, step), "abcdefghij");
    EXPECT_EQ(handle.pos(), 10u);
  }
  MutableData empty("");
  EXPECT_EQ(read_all(empty, 5), "");
}

TEST(MutableUploadables, TransformingFramesTheChangeWithTheOldSegments) {
  // Segments of 10 bytes; the old file is "AAAAAAAAAA" "BBBBBBBBBB" "CCCC".
  struct Case {
    std::uint64_t offset;
    std::string change;
    std::string start;  // old plaintext of the first touched segment
    std::string end;    // of the last
    std::uint64_t read;  // what the publisher reads from the first touched segment on
    std::string expected;
  };
  const Case cases[] = {
      {13, "xy", "BBBBBBBBBB", "BBBBBBBBBB", 10, "BBBxyBBBBB"},          // inside one segment
      {8, "xyz", "AAAAAAAAAA", "BBBBBBBBBB", 20, "AAAAAAAAxyzBBBBBBBBB"},  // across a boundary
      {20, "xy", "CCCC", "CCCC", 4, "xyCC"},                             // the tail's first bytes
      {24, "tail", "CCCC", "CCCC", 8, "CCCCtail"},                        // appended
      {10, "0123456789", "BBBBBBBBBB", "BBBBBBBBBB", 10, "0123456789"},   // a whole segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    TransformingUploadable u(std::make_unique<MutableData>(c.change), c.offset, 10, c.start, c.end);
    EXPECT_EQ(u.get_size(), c.offset + c.change.size());
    std::string got;
    for (const std::string& piece : u.read(c.read)) got += piece;
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace mutable_test
