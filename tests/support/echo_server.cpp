/*
 * Binds a loopback port and serves it from a single thread: an accept loop counts connections and
 * starts a detached coroutine for each, which writes back what it reads until a read or write
 * fails.
 */
#include "tests/support/echo_server.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/coroutine.hpp"

namespace varnwick::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer), awaitTuple);
    if (readError) break;
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer, n), awaitTuple);
    if (writeError) break;
  }
  // Closes the sending side first, so the peer gets the last echoed bytes and then end of file.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptAll(tcp::acceptor& acceptor, std::atomic<int>& accepted) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitTuple);
    if (error) co_return;
    ++accepted;
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
  }
}

}  // namespace

EchoServer::EchoServer()
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      endpoint_(acceptor_.local_endpoint()) {
  asio::co_spawn(io_, acceptAll(acceptor_, accepted_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  // The accept loop does not end by itself, so join() would block without the stop.
  io_.stop();
  thread_.join();
}

}  // namespace varnwick::testing
