/*
 * Tests the CRS erasure codec. CRSEncoder turns k equal pieces into n blocks, the first k being
 * the pieces themselves, and CRSDecoder rebuilds the pieces from any k blocks given with their
 * share numbers. Both sides must be set up with set_params(data_size, k, n) before use, and the
 * block size is data_size divided by k, rounded up. Further tests pin the Cauchy generator rows,
 * parameter parsing, refusal of bad share numbers, the decoder's reuse of decode plans, and the
 * pointer-based encode_into and decode_into forms with aliased buffers.
 */
#include "ferrowind/crypto/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

namespace ferrowind::crypto {
namespace {

// k pieces of block_size bytes drawn from the seeded generator, so each shape is reproducible.
std::vector<std::string> random_pieces(int k, std::size_t block_size, std::mt19937& rng) {
  std::vector<std::string> pieces(static_cast<std::size_t>(k), std::string(block_size, '\0'));
  for (std::string& piece : pieces)
    for (char& c : piece) c = static_cast<char>(rng());
  return pieces;
}

std::vector<std::string_view> views(const std::vector<std::string>& strings) {
  // The views borrow from `strings`, which must outlive them.
  return {strings.begin(), strings.end()};
}

// Decodes the blocks of `ids` (in the order given) and checks that the pieces come back.
void expect_decodes(CRSDecoder& decoder, const std::vector<std::string>& blocks, const std::vector<int>& ids,
                    const std::vector<std::string>& pieces) {
  std::vector<std::string_view> chosen;
  // blocks is indexed by share number, and chosen keeps the order of ids so the two stay paired.
  for (int id : ids) chosen.push_back(blocks[static_cast<std::size_t>(id)]);
  EXPECT_EQ(decoder.decode(chosen, ids), pieces);
}

struct Shape {
  int k;
  int n;
  std::size_t data_size;
};

class CodecRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(CodecRoundTrip, AnyKBlocksInAnyOrderGiveThePiecesBack) {
  const Shape shape = GetParam();
  // The seed comes from k and n, so each shape gets its own repeatable data.
  std::mt19937 rng(static_cast<unsigned>(shape.k * 1000 + shape.n));
  CRSEncoder encoder;
  encoder.set_params(shape.data_size, shape.k, shape.n);
  CRSDecoder decoder;
  decoder.set_params(shape.data_size, shape.k, shape.n);
  const std::size_t block_size = encoder.get_block_size();
  // For example, 100 bytes with k=3 gives (100+2)/3 = 34 bytes per block.
  EXPECT_EQ(block_size, (shape.data_size + shape.k - 1) / shape.k);

  const auto pieces = random_pieces(shape.k, block_size, rng);
  const auto blocks = encoder.encode(views(pieces));
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(shape.n));
  // The code is systematic: blocks 0..k-1 equal the pieces byte for byte.
  for (int i = 0; i < shape.k; ++i) EXPECT_EQ(blocks[i], pieces[i]) << "systematic block " << i;

  std::vector<int> all(static_cast<std::size_t>(shape.n));
  std::iota(all.begin(), all.end(), 0);
  // The systematic blocks, the last k blocks (the most parity), and random subsets shuffled.
  expect_decodes(decoder, blocks, std::vector<int>(all.begin(), all.begin() + shape.k), pieces);
  // When k equals n this is the same set as the systematic blocks.
  expect_decodes(decoder, blocks, std::vector<int>(all.end() - shape.k, all.end()), pieces);
  for (int round = 0; round < 4; ++round) {
    std::shuffle(all.begin(), all.end(), rng);
    expect_decodes(decoder, blocks, std::vector<int>(all.begin(), all.begin() + shape.k), pieces);
  }

  // Wanted shares in an arbitrary order give the same blocks as the full encoding.
  std::vector<int> wanted(all.begin(), all.begin() + std::min(shape.n, 5));
  // Up to five share numbers in shuffled order; the encoder must put each requested block at the
  // matching position, not in share order.
  auto some = encoder.encode(views(pieces), wanted);
  for (std::size_t i = 0; i < wanted.size(); ++i) EXPECT_EQ(some[i], blocks[wanted[i]]);
}

// Shapes cover k=1, k=n, n=256 (the largest accepted, since 257 is refused), sizes not divisible
// by k, and data_size 0, which gives 0-byte blocks.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CodecRoundTrip,
    ::testing::Values(Shape{1, 1, 10}, Shape{1, 2, 7}, Shape{1, 10, 100}, Shape{2, 3, 1}, Shape{3, 10, 100},
                      Shape{3, 10, 131072}, Shape{5, 5, 99}, Shape{7, 13, 1000}, Shape{25, 100, 2500},
                      Shape{1, 256, 64}, Shape{3, 256, 300}, Shape{128, 256, 128 * 40 - 3},
                      Shape{255, 256, 255 * 3}, Shape{256, 256, 512}, Shape{3, 10, 0}),
    [](const auto& info) {
      // Names instances like k3_n10_d100.
      return "k" + std::to_string(info.param.k) + "_n" + std::to_string(info.param.n) + "_d" +
             std::to_string(info.param.data_size);
    });

TEST(Codec, GeneratorMatrixIsPinned) {
  // Stored shares depend on the exact Cauchy rows: block k + r is sum_j piece_j / ((k + r) XOR j)
  // in GF(2^8) mod 0x11d. For k = 2, N = 3: 1/2 = 0x8e and 1/3 = 0xf4.
  CRSEncoder encoder;
  // data_size 2 with k=2 gives one-byte blocks, so block 2 is a single GF(2^8) value.
  encoder.set_params(2, 2, 3);
  std::vector<std::string> pieces{std::string(1, '\x01'), std::string(1, '\x00')};
  // Piece 0 is 1 and piece 1 is 0, so block 2 is 1/(2 XOR 0) = 1/2.
  EXPECT_EQ(encoder.encode(views(pieces))[2], std::string(1, '\x8e'));
  pieces = {std::string(1, '\x00'), std::string(1, '\x01')};
  // Now only piece 1 is set, giving 1/(2 XOR 1) = 1/3.
  EXPECT_EQ(encoder.encode(views(pieces))[2], std::string(1, '\xf4'));
}

TEST(Codec, ParamsOfTheThreeTenHundredExample) {
  CRSEncoder encoder;
  encoder.set_params(100, 3, 10);
  EXPECT_EQ(encoder.get_block_size(), 34u);
  EXPECT_EQ(encoder.get_encoder_type(), "crs");
  EXPECT_EQ(encoder.get_serialized_params(), "100-3-10");
  EXPECT_EQ(parse_params("100-3-10"), (CodecParams{100, 3, 10}));
  std::vector<std::string> short_pieces(3, std::string(33, 'x'));
  // encode needs exactly k pieces of exactly the block size; 33-byte pieces and two pieces are
  // both refused.
  EXPECT_THROW(encoder.encode(views(short_pieces)), std::invalid_argument);
  std::vector<std::string> two_pieces(2, std::string(34, 'x'));
  EXPECT_THROW(encoder.encode(views(two_pieces)), std::invalid_argument);
}

TEST(Codec, MalformedParamTextsAreRefused) {
  // Refused: wrong field counts, non-digits, k of 0, k above n, n above 256, empty fields, a
  // trailing blank, a leading plus, and a 20-digit number.
  for (const char* text : {"", "1-2", "1-2-3-4", "a-3-10", "100-0-10", "100-4-3", "100-3-257", "-3-10", "100--10",
                           "100-3-10 ", "+1-3-10", "99999999999999999999-3-10"})
    EXPECT_THROW(parse_params(text), std::invalid_argument) << text;
}

TEST(Codec, InvalidShareNumbersAreRefusedNotDecoded) {
  CRSEncoder encoder;
  encoder.set_params(30, 3, 10);
  CRSDecoder decoder;
  decoder.set_params(30, 3, 10);
  std::vector<std::string> blocks(3, std::string(10, 'b'));
  // Refused: a duplicate share, share 10 when n is 10 (valid ones are 0..9), a negative share, and
  // fewer than k ids.
  for (std::vector<int> ids : {std::vector<int>{0, 1, 1}, {0, 1, 10}, {-1, 1, 2}, {0, 1}})
    EXPECT_THROW(decoder.decode(views(blocks), ids), std::invalid_argument);
  std::vector<std::string> pieces(3, std::string(10, 'p'));
  EXPECT_THROW(encoder.encode(views(pieces), std::vector<int>{0, 10}), std::invalid_argument);
  EXPECT_THROW(encoder.set_params(10, 0, 3), std::invalid_argument);
  EXPECT_THROW(encoder.set_params(10, 4, 3), std::invalid_argument);
  EXPECT_THROW(decoder.set_params(10, 3, 257), std::invalid_argument);
}

TEST(Codec, DecodePlansStayCorrectAcrossSegmentsAndManyShareSets) {
  // More share sets than the decoder keeps plans for, each used for two different segments,
  // then the first set again after its plan was dropped.
  std::mt19937 rng(7);
  CRSEncoder encoder;
  encoder.set_params(3000, 3, 20);
  CRSDecoder decoder;
  decoder.set_params(3000, 3, 20);
  std::vector<std::vector<int>> sets;
  // Sets {s+3, s+5, s%3} reach at most share 16 of 20 and mix systematic with parity shares.
  for (int s = 0; s < 12; ++s) sets.push_back({s + 3, s + 5, s % 3});
  sets.push_back(sets.front());
  for (const auto& ids : sets) {
    for (int segment = 0; segment < 2; ++segment) {
      // New pieces for each segment, so a reused plan must depend only on the share numbers and
      // not on earlier data.
      auto pieces = random_pieces(3, encoder.get_block_size(), rng);
      expect_decodes(decoder, encoder.encode(views(pieces)), ids, pieces);
    }
  }
}

TEST(Codec, IntoFormsAcceptPiecesThatAliasTheirBlocks) {
  std::mt19937 rng(3);
  CRSEncoder encoder;
  encoder.set_params(300, 3, 6);
  CRSDecoder decoder;
  decoder.set_params(300, 3, 6);
  auto pieces = random_pieces(3, 100, rng);
  auto expected = encoder.encode(views(pieces));
  // Encode with blocks 0..2 being the pieces themselves.
  std::vector<std::string> buffers = pieces;
  // Buffers 0..2 hold the pieces, and 3..5 are zeroed room for parity.
  buffers.resize(6, std::string(100, '\0'));
  std::vector<std::uint8_t*> out;
  for (auto& b : buffers) out.push_back(reinterpret_cast<std::uint8_t*>(b.data()));
  // The inputs point at the same memory as outputs 0..2, so encode_into reads and writes those
  // blocks in place.
  std::vector<const std::uint8_t*> in(out.begin(), out.begin() + 3);
  std::vector<int> all{0, 1, 2, 3, 4, 5};
  encoder.encode_into(in, all, out);
  EXPECT_EQ(buffers, expected);
  // Decode from shares 1, 4, 5 with piece 1 decoded in place over block 1.
  std::vector<const std::uint8_t*> from{out[4], out[1], out[5]};
  std::vector<std::string> missing(2, std::string(100, '\0'));
  std::vector<std::uint8_t*> into{reinterpret_cast<std::uint8_t*>(missing[0].data()), out[1],
                                  reinterpret_cast<std::uint8_t*>(missing[1].data())};
  decoder.decode_into(from, std::vector<int>{4, 1, 5}, into);
  EXPECT_EQ(missing[0], pieces[0]);
  EXPECT_EQ(buffers[1], pieces[1]);
  EXPECT_EQ(missing[1], pieces[2]);
}

}  // namespace
}  // namespace ferrowind::crypto
