/*
 * Implements a symmetric SPAKE2 exchange using libsodium's Ed25519 primitives and OpenSSL's SHA
 * hashes. The constructor derives the password scalar w, picks a secret scalar x (random, or
 * reduced from an injected value) and builds the outgoing message x*G + w*S. finish checks the
 * peer's message, removes w*S, multiplies by x, and hashes a transcript into the key. The static
 * helpers are deterministic, so both peers get the same S and w. A caller constructs, sends
 * message(), then calls finish exactly once.
 */
#include "wormhole/spake2.hpp"

#include "ferrowind/util/assert.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace wormhole {

namespace {

// Both strings are fixed domain-separation inputs: changing either changes S or w, so peers built
// with different text never agree on a key.
constexpr std::string_view blinding_seed = "varno symmetric spake2 blinding element S, version 1";
constexpr std::string_view password_context = "varno spake2 password scalar, version 1";

// sodium_init returns 1 when libsodium is already initialised, which passes the >= 0 check, so
// each public entry point can call this again.
void init_sodium() {
  FERROWIND_ASSERT_MSG(sodium_init() >= 0, "libsodium failed to initialise");
}

Bytes32 sha256(std::string_view data) {
  Bytes32 out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Borrows the array's storage, so the view must not outlive it; finish appends each view at once,
// including the one over a temporary hash.
std::string_view view(const Bytes32& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Every call hashes the same seed, so the constructor, finish and the peer all get the same S
// without storing it.
Bytes32 Spake2::blinding_element() {
  init_sodium();
  unsigned char hash[64];
  SHA512(reinterpret_cast<const unsigned char*>(blinding_seed.data()), blinding_seed.size(), hash);
  Bytes32 point{};
  // Elligator map of a hash: an element whose discrete logarithm nobody can know; the map
  // clears the cofactor, so S lies in the prime-order subgroup.
  FERROWIND_ASSERT(crypto_core_ed25519_from_uniform(point.data(), hash) == 0);
  FERROWIND_ASSERT(crypto_core_ed25519_is_valid_point(point.data()) == 1);
  return point;
}

// The NUL byte separates the fixed context from the password, and the 64-byte digest is reduced
// modulo the group order; equal passwords always give an equal w.
Bytes32 Spake2::password_scalar(std::string_view password) {
  std::string input(password_context);
  input += '\0';
  input += password;
  unsigned char hash[64];
  SHA512(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash);
  Bytes32 scalar{};
  crypto_core_ed25519_scalar_reduce(scalar.data(), hash);
  sodium_memzero(hash, sizeof hash);
  sodium_memzero(input.data(), input.size());
  return scalar;
}

// w and x must both be set before message_ is built below; identity_ and password_hash_ are kept
// only for the transcript in finish.
Spake2::Spake2(std::string_view password, std::string_view identity, std::optional<Bytes32> secret)
    : identity_(identity) {
  init_sodium();
  password_hash_ = sha256(password);
  w_ = password_scalar(password);
  if (secret) {
    // scalar_reduce reads 64 bytes, so the 32-byte injected secret is zero-extended first and x
    // becomes that secret modulo the group order.
    unsigned char wide[64] = {};
    std::memcpy(wide, secret->data(), 32);
    crypto_core_ed25519_scalar_reduce(x_.data(), wide);
    sodium_memzero(wide, sizeof wide);
  } else {
    crypto_core_ed25519_scalar_random(x_.data());
  }
  Bytes32 x_g{};
  Bytes32 w_s{};
  Bytes32 s = blinding_element();
  // The noclamp forms use x unchanged, so the same x gives x*G here and x*(U - w*S) in finish.
  FERROWIND_ASSERT(crypto_scalarmult_ed25519_base_noclamp(x_g.data(), x_.data()) == 0);
  // w is zero only for a password hash that reduces to zero: negligible, but then w*S is
  // the identity and libsodium refuses it, so the product is skipped.
  bool w_zero = sodium_is_zero(w_.data(), w_.size());
  if (w_zero) {
    message_ = x_g;
  } else {
    FERROWIND_ASSERT(crypto_scalarmult_ed25519_noclamp(w_s.data(), w_.data(), s.data()) == 0);
    FERROWIND_ASSERT(crypto_core_ed25519_add(message_.data(), x_g.data(), w_s.data()) == 0);
  }
}

Spake2::~Spake2() {
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(w_.data(), w_.size());
}

Bytes32 Spake2::finish(std::string_view peer_message) {
  // finished_ is set before any check, so a throw below still uses up the single allowed call.
  FERROWIND_ASSERT_MSG(!finished_, "Spake2::finish called twice");
  finished_ = true;
  if (peer_message.size() != 32) throw Spake2Error("the peer's key-exchange message is not 32 bytes");
  Bytes32 u{};
  std::memcpy(u.data(), peer_message.data(), 32);
  if (crypto_core_ed25519_is_valid_point(u.data()) != 1) {
    throw Spake2Error("the peer's key-exchange message is not a group element");
  }
  // A peer echoing our own message would otherwise lead to a key derived without any secret of its
  // own.
  if (sodium_memcmp(u.data(), message_.data(), 32) == 0) {
    throw Spake2Error("the peer sent our own key-exchange message back");
  }
  Bytes32 unblinded = u;
  // Mirrors the constructor: when w is zero no w*S was added, so nothing is subtracted.
  if (!sodium_is_zero(w_.data(), w_.size())) {
    Bytes32 w_s{};
    Bytes32 s = blinding_element();
    FERROWIND_ASSERT(crypto_scalarmult_ed25519_noclamp(w_s.data(), w_.data(), s.data()) == 0);
    if (crypto_core_ed25519_sub(unblinded.data(), u.data(), w_s.data()) != 0) {
      throw Spake2Error("the peer's key-exchange message is not a group element");
    }
  }
  Bytes32 k{};
  // libsodium refuses a product that is the identity element, reported here as giving no shared
  // secret.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), unblinded.data()) != 0) {
    throw Spake2Error("the peer's key-exchange message gives no shared secret");
  }
  // std::array compares bytes lexicographically, so both peers put the two messages in the same
  // order, since one side's message_ is the other's u.
  const Bytes32& first = std::min(message_, u);
  const Bytes32& second = std::max(message_, u);
  std::string transcript;
  transcript.append(view(password_hash_));
  transcript.append(view(sha256(identity_)));
  transcript.append(view(first));
  transcript.append(view(second));
  transcript.append(view(k));
  Bytes32 key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(k.data(), k.size());
  return key;
}

}  // namespace wormhole
