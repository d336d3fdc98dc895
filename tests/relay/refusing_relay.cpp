#include "tests/relay/refusing_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "base/coroutine.hpp"

namespace varnwick::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

asio::awaitable<void> answer(ssl::stream<tcp::socket> stream, const std::string& bytes) {
  if (auto [error] = co_await stream.async_handshake(ssl::stream_base::server, awaitTuple); error) co_return;
  std::string request;
  auto [readError, size] = co_await asio::async_read_until(stream, asio::dynamic_buffer(request, 64 * 1024),
                                                           "\r\n\r\n", awaitTuple);
  if (readError) co_return;
  // A client that stops reading leaves this write waiting until it drops the connection.
  if (auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes), awaitTuple); error) {
    co_return;
  }
  char ignored[256];
  for (;;) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(ignored), awaitTuple);
    if (error) co_return;
  }
}

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor, ssl::context& tls,
                                        const std::string& bytes) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitTuple);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(ssl::stream<tcp::socket>(std::move(socket), tls), bytes),
                   printFailure("refusing relay"));
  }
}

}  // namespace

RefusingRelay::RefusingRelay(const IssuedCertificate& certificate, std::string answer)
    : tls_(ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      answer_(std::move(answer)) {
  tls_.use_certificate_chain(asio::buffer(certificate.certificatePem));
  tls_.use_private_key(asio::buffer(certificate.keyPem), ssl::context::pem);
  asio::co_spawn(io_, acceptConnections(acceptor_, tls_, answer_), printFailure("refusing relay"));
  thread_ = std::thread([this] { io_.run(); });
}

RefusingRelay::~RefusingRelay() {
  io_.stop();
  thread_.join();
}

std::string RefusingRelay::host() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

}  // namespace varnwick::testing
