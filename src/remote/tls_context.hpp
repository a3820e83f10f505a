#pragma once
// The TLS 1.3 context of a tub (internal). Both sides present their certificate; the
// chain is not verified (certificates are self-signed): the connection checks the peer
// certificate's digest against the tub ID it expects instead.

#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace remote {
class Identity;
}

namespace remote::detail {

std::shared_ptr<boost::asio::ssl::context> make_tls_context(const Identity& identity);

// The tub ID of the certificate the peer presented on `native_ssl` (an SSL*), or nullopt.
std::optional<std::string> peer_tub_id(void* native_ssl);

}  // namespace remote::detail
