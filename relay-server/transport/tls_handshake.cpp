#include "relay-server/transport/tls_handshake.hpp"

#include <openssl/err.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <vector>

#include "base/coroutine.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::size_t recordHeaderBytes = 5;
constexpr std::uint8_t handshakeRecord = 22;
// A ClientHello travels in plaintext records, which are at most 2^14 bytes (RFC 8446, 5.1).
constexpr std::size_t largestPlainRecord = 16 * 1024;
// The hello's buffer grows by at most this much per read, so that a record announced large and
// sent slowly costs only what has come.
constexpr std::size_t readPiece = 2048;

// The first record, whole; or, when it is no handshake record or announces more than a record
// may hold, its header alone, for OpenSSL to refuse. Empty when the connection ended first.
asio::awaitable<std::vector<unsigned char>> readFirstRecord(tcp::socket& socket, asio::steady_timer& timer) {
  std::vector<unsigned char> record;
  std::size_t wanted = recordHeaderBytes;
  while (record.size() < wanted) {
    if (!co_await waitFor(socket, tcp::socket::wait_read, timer)) co_return std::vector<unsigned char>{};
    const auto start = record.size();
    record.resize(std::min(wanted, start + readPiece));
    boost::system::error_code error;
    const auto count = socket.read_some(asio::buffer(record.data() + start, record.size() - start), error);
    record.resize(start + count);
    if (error && error != asio::error::would_block) co_return std::vector<unsigned char>{};
    if (wanted == recordHeaderBytes && record.size() == recordHeaderBytes && record[0] == handshakeRecord) {
      const std::size_t length = std::size_t{record[3]} << 8 | record[4];
      if (length <= largestPlainRecord) wanted += length;
    }
  }
  co_return record;
}

// Sends what OpenSSL has written so far, and gives the memory it was written to back: a handshake
// waiting for the client's answer holds no copy of its flight. Through the socket rather than by
// OpenSSL's own socket writes, which raise SIGPIPE on a connection the client has reset.
asio::awaitable<bool> sendWritten(tcp::socket& socket, SSL* session, asio::steady_timer& timer) {
  char* data = nullptr;
  const auto size = static_cast<std::size_t>(std::max(0L, BIO_get_mem_data(SSL_get_wbio(session), &data)));
  for (std::size_t sent = 0; sent < size;) {
    boost::system::error_code error;
    sent += socket.send(asio::buffer(data + sent, size - sent), 0, error);
    if (error == asio::error::would_block) {
      if (!co_await waitFor(socket, tcp::socket::wait_write, timer)) co_return false;
    } else if (error) {
      co_return false;
    }
  }
  if (size == 0) co_return true;
  BIO* next = BIO_new(BIO_s_mem());
  if (next == nullptr) co_return false;
  SSL_set0_wbio(session, next);
  co_return true;
}

}  // namespace

asio::awaitable<bool> waitFor(tcp::socket& socket, tcp::socket::wait_type what, asio::steady_timer& timer) {
  const auto first = co_await (socket.async_wait(what, awaitTuple) || timer.async_wait(awaitTuple));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first)) && socket.is_open();
}

asio::awaitable<TlsSession> handshakeOnSocket(tcp::socket& socket, SSL_CTX* context,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::function<void()>& helloRead) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  boost::system::error_code error;
  // Reads below are tried at once and waited for only when nothing is there.
  socket.non_blocking(true, error);
  if (error) co_return nullptr;
  struct BlockingAgain {
    tcp::socket& socket;
    ~BlockingAgain() {
      boost::system::error_code ignored;
      if (socket.is_open()) socket.non_blocking(false, ignored);
    }
  } const blockingAgain{socket};

  auto hello = co_await readFirstRecord(socket, timer);
  if (hello.empty()) co_return nullptr;
  helloRead();

  TlsSession session(SSL_new(context));
  BIO* held = BIO_new(BIO_s_mem());
  BIO* written = BIO_new(BIO_s_mem());
  if (!session || held == nullptr || written == nullptr ||
      BIO_write(held, hello.data(), static_cast<int>(hello.size())) != static_cast<int>(hello.size())) {
    BIO_free(held);
    BIO_free(written);
    ERR_clear_error();
    co_return nullptr;
  }
  // An empty memory BIO asks to be read again later, as a socket without data does.
  BIO_set_mem_eof_return(held, -1);
  SSL_set_bio(session.get(), held, written);
  SSL_set_accept_state(session.get());
  hello = {};

  bool readingHello = true;
  for (;;) {
    ERR_clear_error();
    const int done = SSL_do_handshake(session.get());
    const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(session.get(), done);
    ERR_clear_error();
    // What OpenSSL wrote goes out before anything is awaited: the client's next flight answers it.
    if (!co_await sendWritten(socket, session.get(), timer)) co_return nullptr;
    if (done == 1) co_return session;
    // Anything else than a wish to read more is the end: scanners and clients that gave up, not
    // worth a line each.
    if (error != SSL_ERROR_WANT_READ) co_return nullptr;
    if (readingHello) {
      // What was read ahead is used up: from now on OpenSSL reads the socket itself, no further
      // than each record it needs, so that the stream which takes over finds the rest there.
      readingHello = false;
      BIO* fromSocket = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
      if (fromSocket == nullptr) co_return nullptr;
      SSL_set0_rbio(session.get(), fromSocket);
      continue;
    }
    if (!co_await waitFor(socket, tcp::socket::wait_read, timer)) co_return nullptr;
  }
}

}  // namespace varnwick::relay_server
