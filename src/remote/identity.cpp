/*
 * Creates, loads and serializes a tub's TLS identity with OpenSSL. Identity wraps a shared State
 * that owns the key and certificate and frees both when the last copy goes. Both ways of making a
 * State, generate for a fresh self-signed certificate and from_pem for stored text, end in
 * compute_ids, so the tub ID and node id follow the certificate. load_or_create reads the PEM file
 * when it exists; otherwise it writes a fresh identity, refusing to replace a file that appears
 * meanwhile.
 */
#include "remote/identity.hpp"

#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/durable_file.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <optional>
#include <stdexcept>
#include <system_error>

namespace remote {

// The destructor frees whichever of the two objects were set, so a State dropped by a throw
// partway through releases what it already holds.
struct Identity::State {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::string tub_id;
  std::string node_id;
  ~State() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

namespace {

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("TLS identity: ") + what + " failed");
}

// Hashes the certificate's DER encoding with SHA-1: node_id keeps the 20 raw bytes and tub_id
// their base-32 text.
void compute_ids(Identity::State& s) {
  unsigned char* der = nullptr;
  int len = i2d_X509(s.certificate, &der);
  if (len <= 0) openssl_failure("encoding the certificate");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  s.node_id.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  s.tub_id = ferrowind::util::b2a(s.node_id);
}

std::shared_ptr<Identity::State> generate() {
  auto s = std::make_shared<Identity::State>();
  s->key = EVP_EC_gen("P-256");
  if (!s->key) openssl_failure("generating a key");
  s->certificate = X509_new();
  if (!s->certificate) openssl_failure("making a certificate");
  X509_set_version(s->certificate, 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) openssl_failure("random serial");
  // Clearing the top bit keeps the 16-byte serial positive when it is read as a DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field, so there is no separate ASN1_INTEGER to free.
  ASN1_INTEGER* asn1 = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(s->certificate));
  BN_free(bn);
  if (!asn1) openssl_failure("setting the serial");
  // Peers check the certificate's digest, never its dates; a long validity keeps
  // strict TLS stacks from refusing an old persistent identity.
  X509_gmtime_adj(X509_getm_notBefore(s->certificate), 0);
  // 100 years in seconds, ignoring leap days.
  X509_gmtime_adj(X509_getm_notAfter(s->certificate), 100L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(s->certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("varno tub"), -1, -1, 0);
  // Self-signed: the issuer equals the subject, and the key signs its own certificate.
  X509_set_issuer_name(s->certificate, name);
  X509_set_pubkey(s->certificate, s->key);
  if (X509_sign(s->certificate, s->key, EVP_sha256()) <= 0) openssl_failure("signing");
  compute_ids(*s);
  return s;
}

}  // namespace

void write_private_file(const std::filesystem::path& path, const std::string& content) {
  ferrowind::util::write_file_durably(path, content, 0600);
}

Identity::Identity(std::shared_ptr<State> state) : state_(std::move(state)) {}
Identity::Identity(Identity&&) noexcept = default;
Identity& Identity::operator=(Identity&&) noexcept = default;
Identity::Identity(const Identity&) = default;
Identity::~Identity() = default;

Identity Identity::ephemeral() { return Identity(generate()); }

Identity Identity::from_pem(const std::string& pem) {
  auto s = std::make_shared<State>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) openssl_failure("reading PEM");
  s->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The first PEM read consumes its BIO, so the certificate is read through a second buffer over
  // the same text.
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) openssl_failure("reading PEM");
  s->certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // X509_check_private_key refuses a file that pairs the key with some other certificate, which
  // would give a tub ID not backed by this key.
  if (!s->key || !s->certificate || X509_check_private_key(s->certificate, s->key) != 1) {
    throw std::runtime_error("TLS identity: the file does not hold a key and its certificate");
  }
  compute_ids(*s);
  return Identity(std::move(s));
}

Identity Identity::load_or_create(const std::filesystem::path& pem_file) {
  // Only a file that does not exist is made afresh: a file that exists but cannot be read
  // (no permission, a directory, an I/O error) is a failure, never silently replaced, since
  // a new identity would break every reference to this node.
  if (std::optional<std::string> pem = ferrowind::util::read_file_if_exists(pem_file)) {
    return from_pem(*pem);
  }
  Identity fresh = ephemeral();
  try {
    ferrowind::util::write_file_durably(pem_file, fresh.pem(), 0600,
                                        ferrowind::util::IfExists::refuse);
  } catch (const std::filesystem::filesystem_error& e) {
    // Another process made it first: use that one.
    if (e.code() != std::errc::file_exists) throw;
    // If the file is gone again by now, `throw;` rethrows the file_exists error.
    std::optional<std::string> pem = ferrowind::util::read_file_if_exists(pem_file);
    if (!pem) throw;
    return from_pem(*pem);
  }
  return fresh;
}

const std::string& Identity::tub_id() const { return state_->tub_id; }
const std::string& Identity::node_id() const { return state_->node_id; }
void* Identity::native_key() const { return state_->key; }
void* Identity::native_certificate() const { return state_->certificate; }

std::string Identity::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) openssl_failure("writing PEM");
  if (PEM_write_bio_PrivateKey(bio, state_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(bio, state_->certificate) != 1) {
    BIO_free(bio);
    openssl_failure("writing PEM");
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Uses the same digest-and-encode steps as compute_ids, so the result equals tub_id() of an
// Identity holding that certificate.
std::string tub_id_of_certificate(const unsigned char* der, std::size_t size) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, size, digest);
  return ferrowind::util::b2a(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Checks form only: 32 base-32 characters, the length of an encoded 20-byte digest.
bool is_tub_id(std::string_view text) {
  return text.size() == 32 && ferrowind::util::could_be_base32_encoded(text);
}

}  // namespace remote
