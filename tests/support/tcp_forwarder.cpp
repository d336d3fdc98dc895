#include "tests/support/tcp_forwarder.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "tests/support/task_failure.hpp"

namespace varnwick::testing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr auto awaitableTuple = asio::as_tuple(asio::use_awaitable);

const auto reportFailure = reportTaskFailure("tcp forwarder");

// One direction: read a chunk, write it whole, only then read again.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    const auto [readError, count] = co_await from.async_read_some(asio::buffer(chunk), awaitableTuple);
    if (readError) co_return;
    const auto [writeError, written] =
        co_await asio::async_write(to, asio::buffer(chunk.data(), count), awaitableTuple);
    if (writeError) co_return;
  }
}

asio::awaitable<void> join(tcp::socket client, tcp::endpoint target) {
  tcp::socket server(client.get_executor());
  const auto [connectError] = co_await server.async_connect(target, awaitableTuple);
  if (connectError) co_return;  // the client sees its connection close
  try {
    co_await (pump(client, server) || pump(server, client));
  } catch (const boost::system::system_error&) {
    // The direction still running was interrupted; the connection is over either way.
  }
  boost::system::error_code ignored;
  client.close(ignored);
  server.close(ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, tcp::endpoint target, std::atomic<int>& accepted) {
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(awaitableTuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    ++accepted;
    asio::co_spawn(acceptor.get_executor(), join(std::move(client), target), reportFailure);
  }
}

}  // namespace

TcpForwarder::TcpForwarder(std::uint16_t listenPort, tcp::endpoint target) : acceptor_(io_), target_(target) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), listenPort);
  acceptor_.open(endpoint.protocol());
  // A relay program that listened here a moment ago may leave connections in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(acceptor_, target_, accepted_), reportFailure);
  thread_ = std::thread([this] { io_.run(); });
}

TcpForwarder::~TcpForwarder() {
  // Stopping the loop and destroying it destroys every connection's coroutine and its sockets.
  io_.stop();
  thread_.join();
}

}  // namespace varnwick::testing
