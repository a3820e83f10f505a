#pragma once
// AES in counter mode (NIST SP 800-38A): the whole 16-byte counter block is one 128-bit
// big-endian integer that starts at the IV and grows by one per 16-byte keystream block.
// Every encryption of file contents, directory child capabilities and mutable private keys
// goes through these streams. Encrypting and decrypting are the same operation; the two
// stream kinds are distinct types only so that a caller cannot mix up directions.
//
// A stream is stateful (each call continues the keystream where the previous one stopped),
// movable, not copyable, and used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ferrowind/crypto/openssl_handle.hpp"

namespace ferrowind::crypto::aes {

inline constexpr std::size_t IV_SIZE = 16;
inline constexpr std::size_t BLOCK_SIZE = 16;
// 16 zero bytes: the IV of every stored ciphertext, which starts at offset 0 of its stream.
inline constexpr std::string_view DEFAULT_IV{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", IV_SIZE};

// The keystream engine shared by both stream kinds.
class CtrStream {
 public:
  // `key` is 16 bytes (AES-128) or 32 bytes (AES-256), `iv` 16 bytes; otherwise throws
  // InvalidArgument "Key must be 16 or 32 bytes long" / "IV must be 16 bytes long".
  CtrStream(std::string_view key, std::string_view iv);

  // XORs the next in.size() keystream bytes onto `in` and writes them to `out`, which must
  // be at least as long. `in` and `out` may be the same buffer (in-place); other overlap is
  // not allowed.
  void apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // Advances the keystream by `count` bytes without producing output.
  void skip(std::size_t count);

 private:
  detail::CipherCtxPtr ctx_;
};

class Encryptor {
 public:
  Encryptor(std::string_view key, std::string_view iv) : stream_(key, iv) {}
  void apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { stream_.apply(in, out); }
  void skip(std::size_t count) { stream_.skip(count); }

 private:
  CtrStream stream_;
};

class Decryptor {
 public:
  Decryptor(std::string_view key, std::string_view iv) : stream_(key, iv) {}
  void apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) { stream_.apply(in, out); }
  void skip(std::size_t count) { stream_.skip(count); }

 private:
  CtrStream stream_;
};

// Validate key and IV (see CtrStream) and return a stream positioned at the IV.
Encryptor create_encryptor(std::string_view key, std::string_view iv = DEFAULT_IV);
Decryptor create_decryptor(std::string_view key, std::string_view iv = DEFAULT_IV);

// The next plaintext.size() (ciphertext.size()) output bytes of the stream.
std::string encrypt_data(Encryptor& encryptor, std::string_view plaintext);
std::string decrypt_data(Decryptor& decryptor, std::string_view ciphertext);

// Random access into a stream that started at offset 0 with the default IV: the IV is the
// 16-byte big-endian encoding of offset / 16, and offset % 16 keystream bytes are skipped.
std::string iv_for_offset(std::uint64_t offset);
Encryptor create_encryptor_at(std::string_view key, std::uint64_t offset);
Decryptor create_decryptor_at(std::string_view key, std::uint64_t offset);

}  // namespace ferrowind::crypto::aes
