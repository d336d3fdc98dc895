// The client side's TLS configuration for one relay connection. Each connection gets one of its
// own and nothing of it outlives that connection. Building one costs OpenSSL 3 a few hundred
// microseconds (it looks up every cipher, group and signature algorithm afresh), so the threads
// that start tunnels build the next tunnel's configuration while they wait for work, and a new
// tunnel does not wait for it. The trust anchors are given to it only as its connection opens,
// so they are always those of that moment.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <optional>

namespace varnwick::relay {

// A configuration that no connection has used yet: the peer must be verified; no anchors yet.
boost::asio::ssl::context newClientTls();

// newClientTls() for a thread that must not fail: empty when the TLS library cannot build one
// now, and the connection then builds its own (and reports that failure as its own).
std::optional<boost::asio::ssl::context> prepareClientTls() noexcept;

}  // namespace varnwick::relay
