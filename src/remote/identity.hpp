#pragma once
// The TLS identity of a tub: a private key and a self-signed certificate. The tub ID is
// the lower-case base-32 form (no padding, 32 characters) of the SHA-1 digest of the
// certificate's DER encoding; the 20 digest bytes are the node id.
//
// A persistent identity lives in a PEM file (key, then certificate), created with mode
// 0600 on first use and read back afterwards, so a node keeps its tub ID across restarts.

#include <filesystem>
#include <memory>
#include <string>

namespace remote {

class Identity {
 public:
  // A fresh key and certificate that live only in memory.
  static Identity ephemeral();
  // Reads `pem_file`, or creates it (durably, mode 0600) when it does not exist. Throws
  // std::runtime_error when the file exists but cannot be read (no permission, a directory:
  // a std::filesystem::filesystem_error) or does not hold a key and a matching certificate,
  // or when it cannot be written; an existing file is never replaced.
  static Identity load_or_create(const std::filesystem::path& pem_file);
  // Parses key and certificate from PEM text.
  static Identity from_pem(const std::string& pem);

  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();
  // Shares the same key and certificate.
  Identity(const Identity&);

  const std::string& tub_id() const;
  // The 20-byte SHA-1 digest of the certificate's DER encoding.
  const std::string& node_id() const;
  // Key and certificate as PEM text. Secret: never log it.
  std::string pem() const;

  // The OpenSSL objects (EVP_PKEY*, X509*), for the TLS context only.
  void* native_key() const;
  void* native_certificate() const;

  struct State;

 private:
  explicit Identity(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The tub ID of a DER-encoded certificate.
std::string tub_id_of_certificate(const unsigned char* der, std::size_t size);
// True when `text` has the form of a tub ID (32 characters of the base-32 alphabet).
bool is_tub_id(std::string_view text);
// Writes `content` to `path` durably with mode 0600 (ferrowind::util::write_file_durably).
void write_private_file(const std::filesystem::path& path, const std::string& content);

}  // namespace remote
