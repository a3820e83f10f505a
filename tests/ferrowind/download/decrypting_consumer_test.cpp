// The decrypting stage between a download and its consumer: pieces it decrypts itself and
// pieces the download node decrypted already, in any mix, give the plaintext from the read's
// offset; a piece decrypted with another key, or said to start elsewhere, is decrypted
// again, never passed on.

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/download/filenode.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace ferrowind::download {
namespace {

class Collect final : public IConsumer {
 public:
  void write(std::string_view data) override { bytes.append(data); }
  std::string bytes;
};

std::string transform(std::string_view key, std::uint64_t offset, std::string_view in) {
  std::string out(in.size(), '\0');
  crypto::aes::Decryptor d = crypto::aes::create_decryptor_at(key, offset);
  d.apply(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()),
          std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

TEST(DecryptingConsumer, MixedPiecesFromAnyOffsetGiveThePlaintext) {
  const std::string key(16, 'k');
  const std::string other_key(16, 'o');
  std::string plaintext;
  for (int i = 0; i < 1000; ++i) plaintext.push_back(static_cast<char>(i * 7 + 3));
  const std::string ciphertext = transform(key, 0, plaintext);
  enum Piece { SELF, DECRYPTED, WRONG_KEY, WRONG_OFFSET };
  struct Case {
    std::uint64_t offset;
    std::vector<std::pair<std::size_t, Piece>> pieces;  // lengths, in order
  };
  const Case cases[] = {
      {0, {{100, SELF}, {200, DECRYPTED}, {50, SELF}}},
      {17, {{5, DECRYPTED}, {300, SELF}, {1, DECRYPTED}, {33, SELF}}},
      {15, {{2, WRONG_KEY}, {40, DECRYPTED}, {16, WRONG_KEY}, {7, SELF}}},
      {40, {{30, WRONG_OFFSET}, {20, DECRYPTED}, {10, WRONG_OFFSET}}},
      {999, {{1, DECRYPTED}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Collect out;
    DecryptingConsumer decrypting(out, key, c.offset);
    std::uint64_t at = c.offset;
    for (const auto& [length, piece] : c.pieces) {
      const std::string_view cipher = std::string_view(ciphertext).substr(at, length);
      if (piece == SELF) {
        decrypting.write(cipher);
      } else if (piece == DECRYPTED) {
        decrypting.write_decrypted(cipher, std::string_view(plaintext).substr(at, length), key, at, 0.5, nullptr);
      } else if (piece == WRONG_KEY) {
        decrypting.write_decrypted(cipher, transform(other_key, at, cipher), other_key, at, 0.5, nullptr);
      } else {
        // The plaintext of the next bytes, said to start there.
        decrypting.write_decrypted(cipher, std::string_view(plaintext).substr(at + 1, length), key, at + 1, 0.5, nullptr);
      }
      at += length;
    }
    EXPECT_EQ(out.bytes, plaintext.substr(c.offset, at - c.offset));
  }
}

}  // namespace
}  // namespace ferrowind::download
