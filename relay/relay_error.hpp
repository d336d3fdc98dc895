// One-line texts for failures of a relay connection.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace varnwick::relay {

// "IO error: ...", "TLS error: ...", "HTTP format error: ...", "WebSocket protocol error: ...",
// "Space limit exceeded: ..." or "Connection closed normally", by where the error came from.
std::string describeRelayError(const boost::system::error_code& error);

// The text for any use of a connection that has already been dropped or has ended.
inline constexpr const char* closedConnectionText = "Trying to work with closed connection";

}  // namespace varnwick::relay
