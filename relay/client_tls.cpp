/*
 * Builds a client TLS context that demands a verified peer, with a non-throwing variant that turns
 * a standard exception into an empty result.
 */
#include "relay/client_tls.hpp"

#include <exception>

namespace varnwick::relay {

namespace ssl = boost::asio::ssl;

ssl::context newClientTls() {
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  return tls;
}

std::optional<ssl::context> prepareClientTls() noexcept {
  try {
    return newClientTls();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace varnwick::relay
