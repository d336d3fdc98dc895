#include "bench/byte_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/coroutine.hpp"

namespace varnwick::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The pattern from every phase on, one chunk long: a check or a fill is one memcmp or memcpy.
const std::vector<char>& patternTable() {
  static const std::vector<char> table = [] {
    // The highest phase is 250, and 250 + 65536 still lies within these 65787 bytes.
    std::vector<char> bytes(patternPeriod + ioChunk);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % patternPeriod);
    return bytes;
  }();
  return table;
}

asio::awaitable<void> echo(tcp::socket& socket) {
  std::vector<char> buffer(ioChunk);
  for (;;) {
    auto [readError, count] = co_await socket.async_read_some(asio::buffer(buffer), awaitTuple);
    if (readError) co_return;
    auto [writeError, written] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), count), awaitTuple);
    if (writeError) co_return;
  }
}

asio::awaitable<void> send(tcp::socket& socket, std::uint64_t count) {
  std::vector<char> buffer(ioChunk);
  for (std::uint64_t sent = 0; sent < count;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(ioChunk, count - sent));
    fillPattern(buffer.data(), size, sent);
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), size), awaitTuple);
    if (error) co_return;
    sent += size;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Waits for the peer's close, so the last bytes are never cut off by a reset.
  char rest[256];
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(rest), awaitTuple);
    if (error) co_return;
  }
}

asio::awaitable<void> receive(tcp::socket& socket, std::uint64_t count) {
  std::vector<char> buffer(ioChunk);
  PatternCheck check;
  bool intact = true;
  while (check.seen() < count) {
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(ioChunk, count - check.seen()));
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), room), awaitTuple);
    if (error) co_return;
    intact = check.check(buffer.data(), n);
  }
  const char answer = intact ? 'K' : 'X';
  co_await asio::async_write(socket, asio::buffer(&answer, 1), awaitTuple);
  co_await echo(socket);  // holds the connection until the peer closes; nothing more comes
}

// The adb opening: two requests, the transport and the service, each answered OKAY.
asio::awaitable<bool> openAsAdbService(tcp::socket& socket) {
  for (int i = 0; i < 2; ++i) {
    char digits[5] = {};
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(digits, 4), awaitTuple);
    if (error) co_return false;
    std::string text(std::strtoul(digits, nullptr, 16), '\0');
    std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(text), awaitTuple);
    if (error) co_return false;
    std::tie(error, n) =
        co_await asio::async_write(socket, asio::buffer(std::string_view("OKAY")), awaitTuple);
    if (error) co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  if (!co_await openAsAdbService(socket)) co_return;
  std::array<unsigned char, requestBytes> request{};
  auto [error, n] = co_await asio::async_read(socket, asio::buffer(request), awaitTuple);
  if (error) co_return;
  std::uint64_t count = 0;
  for (int i = 8; i >= 1; --i) count = (count << 8) | request[i];
  if (request[0] == 'D' || request[0] == 'U') {
    // Tells the client the road is open end to end, so its clock leaves the set-up out.
    const char ready = 'R';
    auto [readyError, sent] = co_await asio::async_write(socket, asio::buffer(&ready, 1), awaitTuple);
    if (readyError) co_return;
  }
  switch (request[0]) {
    case 'E':
      co_await echo(socket);
      break;
    case 'D':
      co_await send(socket, count);
      break;
    case 'U':
      co_await receive(socket, count);
      break;
    default:
      break;
  }
}

asio::awaitable<void> acceptAll(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(awaitTuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    // A failing connection ends only itself: the service keeps serving the others.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), [](const std::exception_ptr&) {});
  }
}

}  // namespace

std::string byteRequest(char mode, std::uint64_t count) {
  // "host:transport-any" and "shell:", each with its length.
  std::string request = "0012host:transport-any0006shell:";
  request.push_back(mode);
  for (int i = 0; i < 8; ++i) request.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  return request;
}

void fillPattern(char* into, std::size_t size, std::uint64_t from) {
  const auto& table = patternTable();
  for (std::size_t done = 0; done < size;) {
    // The table holds just one chunk beyond any phase, so longer fills go in steps.
    const std::size_t step = std::min(size - done, ioChunk);
    std::memcpy(into + done, table.data() + (from + done) % patternPeriod, step);
    done += step;
  }
}

bool PatternCheck::check(const char* data, std::size_t size) {
  const auto& table = patternTable();
  for (std::size_t done = 0; done < size && intact_;) {
    const std::size_t step = std::min(size - done, ioChunk);
    intact_ = std::memcmp(data + done, table.data() + (seen_ + done) % patternPeriod, step) == 0;
    done += step;
  }
  // Counts the bytes even after a mismatch, when comparing has stopped, so receive still drains
  // the whole upload before it answers.
  seen_ += size;
  return intact_;
}

ByteService::ByteService(const tcp::endpoint& endpoint) : acceptor_(context_) {
  acceptor_.open(endpoint.protocol());
  // Has to come before bind to have an effect on it.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(1024);
  // Read back after bind, since port 0 lets the system choose.
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when it has no work.
  asio::co_spawn(context_, acceptAll(acceptor_), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

ByteService::~ByteService() {
  // A destructor must not throw: a service that cannot stop cleanly says why on standard error.
  try {
    asio::post(context_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    context_.stop();
    thread_.join();
  } catch (...) {
    std::cerr << "byte service: " << failureText(std::current_exception()) << '\n';
  }
}

}  // namespace varnwick::bench
