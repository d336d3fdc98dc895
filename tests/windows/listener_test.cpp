// The loopback listeners on Windows own their port: no other socket binds it beside them, not
// even one that asks for address reuse, and a new listener binds at once after ours has closed.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/listener_options.hpp"

namespace varnwick::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) error = prepareListener(acceptor);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return error;
}

TEST(ExclusiveListener, NoOtherSocketBindsBesideIt) {
  asio::io_context io;
  tcp::acceptor ours(io);
  ASSERT_FALSE(listen(ours, {asio::ip::address_v4::loopback(), 0}));
  const auto endpoint = ours.local_endpoint();

  // Another program that asks for SO_REUSEADDR, the way to take a port over on Windows.
  tcp::acceptor intruder(io);
  intruder.open(tcp::v4());
  intruder.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code error;
  intruder.bind(endpoint, error);
  EXPECT_TRUE(error) << "a second socket bound " << endpoint;

  // A second copy of the program gets the error that becomes "local UI error: ...".
  tcp::acceptor second(io);
  EXPECT_TRUE(listen(second, endpoint));

  // The wildcard address on the same port is refused too.
  tcp::acceptor wildcard(io);
  wildcard.open(tcp::v4());
  wildcard.set_option(tcp::acceptor::reuse_address(true));
  wildcard.bind({asio::ip::address_v4::any(), endpoint.port()}, error);
  EXPECT_TRUE(error) << "a wildcard socket bound port " << endpoint.port();
}

TEST(ExclusiveListener, ANewListenerBindsAfterOursClosedWithConnectionsLeft) {
  asio::io_context io;
  tcp::acceptor first(io);
  ASSERT_FALSE(listen(first, {asio::ip::address_v4::loopback(), 0}));
  const auto endpoint = first.local_endpoint();
  tcp::socket client(io);
  client.connect(endpoint);
  tcp::socket served = first.accept();
  served.close();  // the server side closes first and keeps the TIME_WAIT
  client.close();
  first.close();

  tcp::acceptor next(io);
  EXPECT_FALSE(listen(next, endpoint));
}

}  // namespace
}  // namespace varnwick::control
