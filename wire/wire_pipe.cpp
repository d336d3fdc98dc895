#include "wire/wire_pipe.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/coroutine.hpp"

namespace varnwick::wire {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// One read from the socket takes up to this much: for a tunnel, a burst of several messages in
// one call; for an idle connection, its few small messages.
constexpr std::size_t bulkReadBytes = 64 * 1024;
constexpr std::size_t idleReadBytes = 4 * 1024;

}  // namespace

WirePipe::WirePipe(tcp::socket& socket, SSL* tls, Footprint footprint)
    : socket_(socket), tls_(tls), footprint_(footprint) {
  error_code error;
  socket_.non_blocking(true, error);
  failed_ = static_cast<bool>(error);
  if (tls_ == nullptr) return;
  bio_ = BIO_new(queueMethod());
  if (bio_ == nullptr) {
    failed_ = true;
    tls_ = nullptr;
    return;
  }
  BIO_set_data(bio_, this);
  BIO_set_init(bio_, 1);
  // Records the stream's TLS layer read from the socket and the session has not taken yet
  // (the peer's first messages, sent right behind its upgrade answer) come first.
  if (BIO* previous = SSL_get_rbio(tls_)) {
    std::byte held[4096];
    int count = 0;
    while ((count = BIO_read(previous, held, sizeof held)) > 0)
      incoming_.append({held, static_cast<std::size_t>(count)});
  }
  SSL_set_bio(tls_, bio_, bio_);
  // A tunnel's records come one after another: the session keeps its buffers rather than
  // giving them back after each one. An idle connection's session gives them back.
  if (footprint_ == Footprint::bulk) {
    SSL_clear_mode(tls_, SSL_MODE_RELEASE_BUFFERS);
  } else {
    SSL_set_mode(tls_, SSL_MODE_RELEASE_BUFFERS);
  }
}

WirePipe::~WirePipe() {
  // The session outlives this object inside the stream that opened it.
  if (bio_ != nullptr) BIO_set_data(bio_, nullptr);
}

WirePipe::Received WirePipe::receive(std::span<std::byte> into) {
  if (failed_ || !socket_.is_open()) return {0, true};
  if (tls_ != nullptr) {
    const auto received = receiveTls(into);
    releaseIdleRoom();
    return received;
  }
  if (drained_) return {};
  error_code error;
  const auto got = socket_.receive(asio::buffer(into.data(), into.size()), 0, error);
  if (error == asio::error::would_block) return {};
  if (error || got == 0) return {0, true};
  drained_ = got < into.size();
  return {got, false};
}

WirePipe::Received WirePipe::receiveTls(std::span<std::byte> into) {
  // Another connection's failure on this thread may have left its errors behind.
  ERR_clear_error();
  // Every record already read is taken at once, so that the caller handles a burst in one go;
  // the socket is read only when none is left.
  std::size_t total = 0;
  while (total < into.size()) {
    // All there was is taken: another call would only find that out, at the price of a pass
    // through the session (and, for an idle connection, a record buffer made and freed).
    if (total > 0 && drained_ && incoming_.empty() && SSL_has_pending(tls_) == 0) break;
    std::size_t read = 0;
    if (SSL_read_ex(tls_, into.data() + total, into.size() - total, &read) == 1) {
      total += read;
      continue;
    }
    // A failure after some records is reported by the next call, which meets it again.
    if (total > 0) break;
    if (SSL_get_error(tls_, 0) != SSL_ERROR_WANT_READ) return {0, true};
    if (drained_) return {};
    const auto space = incoming_.space(footprint_ == Footprint::bulk ? bulkReadBytes : idleReadBytes);
    error_code error;
    const auto got = socket_.receive(asio::buffer(space.data(), space.size()), 0, error);
    if (error == asio::error::would_block) return {};
    if (error || got == 0) return {0, true};
    incoming_.commit(got);
    drained_ = got < space.size();
  }
  return {total, false};
}

void WirePipe::queue(std::span<const std::byte> bytes) {
  if (failed_) return;
  // Under TLS the bytes are gathered and encrypted at the next flush, all in one go: full
  // records rather than one or two per piece, half of them small.
  (tls_ == nullptr ? outgoing_ : staged_).append(bytes);
}

bool WirePipe::flush() {
  if (failed_ || !socket_.is_open()) return false;
  if (!staged_.empty()) {
    // The queue takes every record, so the session writes all of them before it returns.
    const auto plain = staged_.data();
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(tls_, plain.data(), plain.size(), &written) != 1) {
      failed_ = true;
      return false;
    }
    staged_.consume(plain.size());
  }
  while (!outgoing_.empty()) {
    const auto pending = outgoing_.data();
    error_code error;
    const auto sent = socket_.send(asio::buffer(pending.data(), pending.size()), 0, error);
    if (error == asio::error::would_block) return true;
    if (error) return false;
    outgoing_.consume(sent);
    // A short write means the socket's buffer is full; another try would only find that out.
    if (sent < pending.size()) return true;
  }
  releaseIdleRoom();
  return true;
}

void WirePipe::releaseIdleRoom() {
  if (footprint_ == Footprint::bulk) return;
  incoming_.release();
  staged_.release();
  outgoing_.release();
}

asio::awaitable<bool> WirePipe::readable() {
  drained_ = false;
  // The wait asks the kernel afresh whether bytes are waiting, so bytes that came since the
  // last read end it at once.
  auto [error] = co_await socket_.async_wait(tcp::socket::wait_read, awaitTuple);
  co_return !error;
}

asio::awaitable<bool> WirePipe::writable() {
  auto [error] = co_await socket_.async_wait(tcp::socket::wait_write, awaitTuple);
  co_return !error;
}

int WirePipe::readFromQueue(BIO* bio, char* into, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  auto* pipe = static_cast<WirePipe*>(BIO_get_data(bio));
  if (pipe == nullptr) return 0;
  if (pipe->incoming_.empty()) {
    BIO_set_retry_read(bio);
    return 0;
  }
  const auto held = pipe->incoming_.data();
  *read = std::min(size, held.size());
  std::memcpy(into, held.data(), *read);
  pipe->incoming_.consume(*read);
  return 1;
}

int WirePipe::writeToQueue(BIO* bio, const char* from, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  auto* pipe = static_cast<WirePipe*>(BIO_get_data(bio));
  if (pipe == nullptr) return 0;
  pipe->outgoing_.append({reinterpret_cast<const std::byte*>(from), size});
  *written = size;
  return 1;
}

BIO_METHOD* WirePipe::queueMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnwick wire pipe");
    if (made == nullptr) return made;
    BIO_meth_set_read_ex(made, readFromQueue);
    BIO_meth_set_write_ex(made, writeToQueue);
    // The session flushes after its records; the queue has nothing to flush.
    BIO_meth_set_ctrl(
        made, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
    return made;
  }();
  return method;
}

}  // namespace varnwick::wire
