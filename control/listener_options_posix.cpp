#include "control/listener_options.hpp"

namespace varnwick::control {

// On Linux SO_REUSEADDR lets a listener bind over connections in TIME_WAIT but never beside
// another listener on the same address, which is exactly the rule wanted here.
boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code error;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  return error;
}

}  // namespace varnwick::control
