// How the program's loopback listeners (the control service and the local entry) claim their port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace varnwick::control {

// Sets the options an opened, not yet bound listener needs so that a restart binds again at once
// while connections of the last run linger in TIME_WAIT, and another live listener on the same
// address is still refused. Each platform has its own way of saying that.
boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace varnwick::control
