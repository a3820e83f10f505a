/*
 * Builds AES-CTR streams on OpenSSL's EVP cipher. The constructor picks AES-128 or AES-256 from
 * the key length and initialises an encryption context. apply feeds bytes through that context in
 * int-sized chunks, and skip discards keystream. The position is held in the context, so each call
 * continues where the previous one stopped. The *_at factories reach any byte offset by turning
 * the block index into a counter IV and then skipping the remainder inside that block.
 */
#include "ferrowind/crypto/aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

#include "ferrowind/crypto/error.hpp"
#include "ferrowind/util/assert.hpp"

namespace ferrowind::crypto::aes {

namespace {

// The length alone picks the cipher, and any other length throws before an OpenSSL context is
// allocated.
const EVP_CIPHER* cipher_for_key(std::string_view key) {
  if (key.size() == 16) return EVP_aes_128_ctr();
  if (key.size() == 32) return EVP_aes_256_ctr();
  throw InvalidArgument("Key must be 16 or 32 bytes long");
}

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

CtrStream::CtrStream(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = cipher_for_key(key);
  // The key is checked first, so a bad key and a bad IV together report the key error.
  if (iv.size() != IV_SIZE) throw InvalidArgument("IV must be 16 bytes long");
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_) detail::throw_internal_failure("EVP_CIPHER_CTX_new");
  if (EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, bytes(key), bytes(iv)) != 1)
    detail::throw_internal_failure("EVP_EncryptInit_ex");
}

void CtrStream::apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  FERROWIND_ASSERT(out.size() >= in.size());
  // EVP takes int lengths; a stream may be fed more than INT_MAX bytes in one call.
  constexpr std::size_t max_chunk = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t chunk = std::min(max_chunk, in.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out.data() + done, &written, in.data() + done,
                          static_cast<int>(chunk)) != 1)
      detail::throw_internal_failure("EVP_EncryptUpdate");
    // Counter mode emits one output byte per input byte at once, so every chunk is fully written
    // and done stays aligned with out.
    FERROWIND_ASSERT(static_cast<std::size_t>(written) == chunk);  // CTR has no buffering
    done += chunk;
  }
}

void CtrStream::skip(std::size_t count) {
  // Any buffer content works for skipping, because the output is discarded and only the advance of
  // the keystream counts. The zeros are encrypted in place, 64 bytes at a time.
  std::array<std::uint8_t, 64> scratch{};
  while (count > 0) {
    std::size_t chunk = std::min(count, scratch.size());
    apply({scratch.data(), chunk}, {scratch.data(), chunk});
    count -= chunk;
  }
}

Encryptor create_encryptor(std::string_view key, std::string_view iv) { return Encryptor(key, iv); }

Decryptor create_decryptor(std::string_view key, std::string_view iv) { return Decryptor(key, iv); }

std::string encrypt_data(Encryptor& encryptor, std::string_view plaintext) {
  std::string out(plaintext.size(), '\0');
  encryptor.apply({bytes(plaintext), plaintext.size()},
                  {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

std::string decrypt_data(Decryptor& decryptor, std::string_view ciphertext) {
  std::string out(ciphertext.size(), '\0');
  decryptor.apply({bytes(ciphertext), ciphertext.size()},
                  {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

// Offset 1000 gives block 62 (1000 / 16, remainder 8). Byte 15 becomes 62 and bytes 0 to 7 stay
// zero, because a 64-bit block index only needs the low eight bytes.
std::string iv_for_offset(std::uint64_t offset) {
  std::string iv(IV_SIZE, '\0');
  std::uint64_t block = offset / BLOCK_SIZE;
  for (std::size_t i = 0; i < 8; ++i) iv[IV_SIZE - 1 - i] = static_cast<char>((block >> (8 * i)) & 0xff);
  return iv;
}

Encryptor create_encryptor_at(std::string_view key, std::uint64_t offset) {
  Encryptor encryptor(key, iv_for_offset(offset));
  // For offset 1000 this skips 8 keystream bytes, so the first byte that apply produces lines up
  // with stream byte 1000.
  encryptor.skip(offset % BLOCK_SIZE);
  return encryptor;
}

Decryptor create_decryptor_at(std::string_view key, std::uint64_t offset) {
  Decryptor decryptor(key, iv_for_offset(offset));
  decryptor.skip(offset % BLOCK_SIZE);
  return decryptor;
}

}  // namespace ferrowind::crypto::aes
