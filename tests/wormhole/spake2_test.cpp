/*
 * Tests the wormhole Spake2 exchange. Two sides must agree on a key exactly when code and identity
 * match. Message and key must equal a derivation done by hand with libsodium ed25519 primitives
 * and OpenSSL SHA-256. finish must refuse peer messages of the wrong size or outside the
 * prime-order group. A Spake2 is built from a code and an identity, optionally with an injected
 * secret scalar. message() gives the 32-byte element to send, and finish() takes the peer's as
 * bytes.
 */
#include "wormhole/spake2.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace {

using wormhole::Bytes32;
using wormhole::Spake2;
using wormhole::Spake2Error;

// Presents a Bytes32 as a 32-byte string_view, for finish() and for building the transcript.
std::string_view view(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), 32}; }

// A little-endian scalar with only its two low bytes set; e.g. scalar(0x2c, 0x01) is 300.
Bytes32 scalar(std::uint8_t low, std::uint8_t high = 0) {
  Bytes32 s{};
  s[0] = low;
  s[1] = high;
  return s;
}

TEST(Spake2, BothSidesAgreeOnlyWithTheSameCodeAndIdentity) {
  struct Case {
    const char* name;
    std::string code_a, code_b, id_a, id_b;
    bool agree;
  };
  const std::vector<Case> cases = {
      {"same code", "4-purple-sausages", "4-purple-sausages", "app", "app", true},
      {"empty code", "", "", "app", "app", true},
      {"one letter off", "4-purple-sausages", "4-purple-sausagez", "app", "app", false},
      {"other nameplate", "4-purple-sausages", "5-purple-sausages", "app", "app", false},
      {"other application", "4-purple-sausages", "4-purple-sausages", "app", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spake2 a(c.code_a, c.id_a);
    Spake2 b(c.code_b, c.id_b);
    // Each side draws its own secret, so the two messages differ even when the codes are the same.
    EXPECT_NE(a.message(), b.message());
    Bytes32 ka = a.finish(view(b.message()));
    Bytes32 kb = b.finish(view(a.message()));
    EXPECT_EQ(ka == kb, c.agree);
  }
  // Fresh secrets every run: the same code never gives the same message or key twice.
  Spake2 a1("4-x-y", "app"), b1("4-x-y", "app"), a2("4-x-y", "app"), b2("4-x-y", "app");
  EXPECT_NE(a1.message(), a2.message());
  EXPECT_NE(a1.finish(view(b1.message())), a2.finish(view(b2.message())));
}

// The message and the key recomputed step by step from the definitions with injected
// secrets x = 7 and y = 300: T = x*G + w*S, and the key hashes the transcript with
// K = (x*y)*G.
TEST(Spake2, MessageAndKeyMatchAHandDerivation) {
  ASSERT_GE(sodium_init(), 0);
  const std::string code = "7-hand-derived";
  Bytes32 x = scalar(7);
  // 300 = 0x12c: low byte 0x2c, high byte 0x01.
  Bytes32 y = scalar(300 & 0xff, 300 >> 8);
  Spake2 a(code, "id", x);
  Spake2 b(code, "id", y);

  Bytes32 w = Spake2::password_scalar(code);
  Bytes32 s = Spake2::blinding_element();
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(s.data()), 1);
  Bytes32 xg{}, ws{}, t{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(xg.data(), x.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ws.data(), w.data(), s.data()), 0);
  ASSERT_EQ(crypto_core_ed25519_add(t.data(), xg.data(), ws.data()), 0);
  EXPECT_EQ(a.message(), t);

  Bytes32 xy{}, k{};
  // The product is reduced modulo the group order. 7 * 300 = 2100 is far below that order, so the
  // bytes stay as plain multiplication gives them.
  crypto_core_ed25519_scalar_mul(xy.data(), x.data(), y.data());
  EXPECT_EQ(xy[0], 7 * 300 % 256);  // 2100 = 0x834
  EXPECT_EQ(xy[1], 0x08);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(k.data(), xy.data()), 0);

  auto sha = [](std::string_view d) {
    Bytes32 o{};
    SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), o.data());
    return o;
  };
  std::string transcript;
  transcript += view(sha(code));
  transcript += view(sha("id"));
  // Ordering the two messages by byte comparison makes the transcript identical whichever side
  // computes it.
  transcript += view(std::min(a.message(), b.message()));
  transcript += view(std::max(a.message(), b.message()));
  transcript += view(k);
  Bytes32 expected = sha(transcript);
  EXPECT_EQ(a.finish(view(b.message())), expected);
  EXPECT_EQ(b.finish(view(a.message())), expected);
}

TEST(Spake2, RefusesMessagesOutsideTheGroup) {
  ASSERT_GE(sodium_init(), 0);
  const std::string code = "1-a-b";
  Bytes32 identity{};
  identity[0] = 1;  // the neutral element, encoded
  Bytes32 small_order{};  // the point of order 2: y = -1
  small_order.fill(0xff);
  small_order[0] = 0xec;
  small_order[31] = 0x7f;
  Bytes32 non_canonical{};
  non_canonical.fill(0xff);
  Bytes32 blinding = Spake2::blinding_element();
  Bytes32 w = Spake2::password_scalar(code);
  Bytes32 ws{};
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ws.data(), w.data(), blinding.data()), 0);
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short", std::string(31, 'a')},
      {"long", std::string(33, 'a')},
      {"neutral element", std::string(view(identity))},
      {"order two", std::string(view(small_order))},
      {"not canonical", std::string(view(non_canonical))},
      // U = w*S unblinds to the neutral element: K would be known to the sender.
      {"blinding only", std::string(view(ws))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spake2 a(code, "id");
    // finish must refuse each bad message with Spake2Error rather than return a key.
    EXPECT_THROW(a.finish(c.message), Spake2Error);
  }
  Spake2 a(code, "id");
  EXPECT_THROW(a.finish(view(a.message())), Spake2Error);  // our own message reflected
}

}  // namespace
