#include "relay-server/tunnel_end.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace varnwick::relay_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// One read from the socket takes up to this much: a burst of several messages in one call.
constexpr std::size_t socketReadBytes = 64 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

TunnelEnd::TunnelEnd(tcp::socket& socket, SSL* tls) : socket_(socket), tls_(tls) {
  if (tls_ == nullptr) return;
  // The library's TLS layer reads only what a record it is asked for needs, so after the
  // upgrade nothing is left in it unless the peer sent before its upgrade was answered, which
  // a WebSocket client never does: such a connection is treated as failed.
  BIO* previous = SSL_get_rbio(tls_);
  failed_ = SSL_has_pending(tls_) == 1 || (previous != nullptr && BIO_ctrl_pending(previous) > 0);
  bio_ = BIO_new(queueMethod());
  if (bio_ == nullptr) {
    failed_ = true;
    tls_ = nullptr;
    return;
  }
  BIO_set_data(bio_, this);
  BIO_set_init(bio_, 1);
  SSL_set_bio(tls_, bio_, bio_);
  // A tunnel's records come one after another: the session keeps its buffers rather than
  // giving them back after each one.
  SSL_clear_mode(tls_, SSL_MODE_RELEASE_BUFFERS);
}

TunnelEnd::~TunnelEnd() {
  // The session outlives this object inside the stream that opened it.
  if (bio_ != nullptr) BIO_set_data(bio_, nullptr);
}

TunnelEnd::Received TunnelEnd::receive(std::span<std::byte> into) {
  if (failed_ || !socket_.is_open()) return {0, true};
  if (tls_ != nullptr) return receiveTls(into);
  for (;;) {
    const auto got = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) return {static_cast<std::size_t>(got), false};
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && wouldBlock(errno)) return {};
    return {0, true};
  }
}

TunnelEnd::Received TunnelEnd::receiveTls(std::span<std::byte> into) {
  // Another connection's failure on this thread may have left its errors behind.
  ERR_clear_error();
  for (;;) {
    std::size_t read = 0;
    if (SSL_read_ex(tls_, into.data(), into.size(), &read) == 1) return {read, false};
    if (SSL_get_error(tls_, 0) != SSL_ERROR_WANT_READ) return {0, true};
    // The session has used up every record read so far.
    const auto space = incoming_.space(socketReadBytes);
    const auto got = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (got > 0) {
      incoming_.commit(static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && wouldBlock(errno)) return {};
    return {0, true};
  }
}

void TunnelEnd::queue(std::span<const std::byte> bytes) {
  if (failed_) return;
  if (tls_ == nullptr) {
    outgoing_.append(bytes);
    return;
  }
  // The queue takes every record, so the session writes all of them before it returns.
  std::size_t written = 0;
  ERR_clear_error();
  if (!bytes.empty() && SSL_write_ex(tls_, bytes.data(), bytes.size(), &written) != 1) failed_ = true;
}

bool TunnelEnd::flush() {
  if (failed_ || !socket_.is_open()) return false;
  while (!outgoing_.empty()) {
    const auto pending = outgoing_.data();
    const auto sent = ::send(socket_.native_handle(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && wouldBlock(errno)) return true;
    if (sent <= 0) return false;
    outgoing_.consume(static_cast<std::size_t>(sent));
    // A short write means the socket's buffer is full; another try would only find that out.
    if (static_cast<std::size_t>(sent) < pending.size()) return true;
  }
  return true;
}

asio::awaitable<bool> TunnelEnd::readable() {
  auto [error] = co_await socket_.async_wait(tcp::socket::wait_read, awaitTuple);
  co_return !error;
}

asio::awaitable<bool> TunnelEnd::writable() {
  auto [error] = co_await socket_.async_wait(tcp::socket::wait_write, awaitTuple);
  co_return !error;
}

int TunnelEnd::readFromQueue(BIO* bio, char* into, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  auto* end = static_cast<TunnelEnd*>(BIO_get_data(bio));
  if (end == nullptr) return 0;
  if (end->incoming_.empty()) {
    BIO_set_retry_read(bio);
    return 0;
  }
  const auto held = end->incoming_.data();
  *read = std::min(size, held.size());
  std::memcpy(into, held.data(), *read);
  end->incoming_.consume(*read);
  return 1;
}

int TunnelEnd::writeToQueue(BIO* bio, const char* from, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  auto* end = static_cast<TunnelEnd*>(BIO_get_data(bio));
  if (end == nullptr) return 0;
  end->outgoing_.append({reinterpret_cast<const std::byte*>(from), size});
  *written = size;
  return 1;
}

BIO_METHOD* TunnelEnd::queueMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnwick tunnel end");
    if (made == nullptr) return made;
    BIO_meth_set_read_ex(made, readFromQueue);
    BIO_meth_set_write_ex(made, writeToQueue);
    // The session flushes after its records; the queue has nothing to flush.
    BIO_meth_set_ctrl(made, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
    return made;
  }();
  return method;
}

}  // namespace varnwick::relay_server
