#include "relay/fast_open.hpp"

namespace varnwick::relay {

// Windows sends data in a SYN only through ConnectEx with that data in hand, which the
// connection's TLS layer does not give at connect time: connections there open with the usual
// handshake.
void allowFastOpen(boost::asio::ip::tcp::socket&) {}

}  // namespace varnwick::relay
