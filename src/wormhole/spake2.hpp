#pragma once
// Symmetric SPAKE2 over the Ed25519 group: two parties who share a low-entropy password
// (the wormhole code) agree on a strong key, and an eavesdropper or an active attacker gets
// one guess per run.
//
// Each side picks a secret scalar x and sends T = x*G + w*S, where w is the password's
// scalar and S a fixed element whose discrete logarithm nobody knows (hashed to the curve
// from a public seed). On receiving the peer's U it computes K = x*(U - w*S) = x*y*G, and the
// key is SHA-256 over the hashes of the password and the identity, both messages in byte
// order (so both sides agree without roles), and K.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wormhole {

class Spake2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Bytes32 = std::array<std::uint8_t, 32>;

class Spake2 {
 public:
  // `secret` injects the scalar x (tests only); otherwise it is drawn at random.
  Spake2(std::string_view password, std::string_view identity,
         std::optional<Bytes32> secret = std::nullopt);
  ~Spake2();  // wipes the secret scalar
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  // Our message T (32 bytes, an encoded group element).
  const Bytes32& message() const { return message_; }

  // The shared key from the peer's message. Throws Spake2Error for a message that is not a
  // point of the prime-order group, equals ours (a reflection), or gives the identity.
  // May be called once.
  Bytes32 finish(std::string_view peer_message);

  // The blinding element S and the password scalar w (exposed for tests).
  static Bytes32 blinding_element();
  static Bytes32 password_scalar(std::string_view password);

 private:
  std::string identity_;
  Bytes32 password_hash_{};
  Bytes32 w_{};
  Bytes32 x_{};
  Bytes32 message_{};
  bool finished_ = false;
};

}  // namespace wormhole
