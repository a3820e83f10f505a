#include "remote/tls_context.hpp"

#include "remote/identity.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace remote::detail {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_tls_context(const Identity& identity) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // Every connection is fresh; tickets would only cost a round of crypto and bytes.
  SSL_CTX_set_num_tickets(native, 0);
  if (SSL_CTX_use_certificate(native, static_cast<X509*>(identity.native_certificate())) != 1 ||
      SSL_CTX_use_PrivateKey(native, static_cast<EVP_PKEY*>(identity.native_key())) != 1) {
    throw std::runtime_error("TLS identity: the key or certificate was refused");
  }
  context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // Self-signed by design: the digest check after the handshake is the real check.
  context->set_verify_callback([](bool, ssl::verify_context&) { return true; });
  return context;
}

std::optional<std::string> peer_tub_id(void* native_ssl) {
  X509* certificate = SSL_get1_peer_certificate(static_cast<SSL*>(native_ssl));
  if (!certificate) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_X509(certificate, &der);
  X509_free(certificate);
  if (len <= 0) return std::nullopt;
  std::string id = tub_id_of_certificate(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return id;
}

}  // namespace remote::detail
