/*
 * Opens verified TLS connections and WebSockets from a chosen source address, and runs many such
 * clients as coroutines spread over threads. openWebSocket builds on openTls, and both turn error
 * codes into exceptions that name the step. A SocketDeadline bounds such steps from outside by
 * closing the socket under them. runLoad gives each thread its own TLS context, io_context and
 * tally, and reads the tallies only once the threads are joined, so no lock is needed.
 */
#include "bench/capacity_tls.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/coroutine.hpp"

namespace varnwick::bench::capacity {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Leaves the source port to connect(), which may take one that the same source address already
// uses towards another server; bind() alone would take a port of its own from the ephemeral
// range for every connection.
struct BindAddressNoPort {
  int value = 1;
  // These four templates are the shape Asio's set_option expects of an option; it hands their
  // results to setsockopt, with the 1 in value switching the option on.
  template <class Protocol>
  int level(const Protocol&) const {
    return IPPROTO_IP;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return IP_BIND_ADDRESS_NO_PORT;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value;
  }
};

[[noreturn]] void fail(const std::string& step, const boost::system::error_code& error) {
  throw std::runtime_error(step + ": " + error.message());
}

}  // namespace

asio::ssl::context clientTls(const std::filesystem::path& caFile, const std::string& groups) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // An empty list skips the call and leaves the library's own choice in place. OpenSSL returns 1
  // only when it accepts the list, so an unknown group name ends here rather than in a later
  // handshake.
  if (!groups.empty() && SSL_CTX_set1_groups_list(tls.native_handle(), groups.c_str()) != 1)
    throw std::runtime_error("OpenSSL takes no key exchange groups \"" + groups + "\"");
  tls.load_verify_file(caFile.string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
  // Ten thousand idle links need not each keep 34 KiB of empty record buffers on the bench's side.
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return tls;
}

SocketDeadline::SocketDeadline(tcp::socket& socket, std::chrono::steady_clock::duration limit)
    : armed_(std::make_shared<bool>(true)), timer_(socket.get_executor(), limit) {
  // The flag, not the timer's error, says whether the socket still exists: an expiry already
  // queued when the deadline is disarmed still completes with success.
  timer_.async_wait([armed = armed_, &socket](const boost::system::error_code& error) {
    // A cancelled wait arrives with an error, an expired one without. The flag must be read before
    // the socket is touched, since the reference may dangle once the deadline is gone. It is a
    // plain bool, so the deadline must end on the thread that runs this handler, or be serialised
    // with it.
    if (!error && *armed) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
}

SocketDeadline::~SocketDeadline() {
  *armed_ = false;
  // A destructor must not throw; the disarmed deadline closes nothing even if it still fires.
  try {
    timer_.cancel();
  } catch (...) {
    std::cerr << "socket deadline: " << failureText(std::current_exception()) << '\n';
  }
}

asio::awaitable<void> openTls(TlsStream& stream, tcp::endpoint server, asio::ip::address_v4 source) {
  auto& socket = stream.next_layer();
  // The order matters: the option needs an open descriptor and must be set before bind, which
  // would otherwise settle the port at once. With it, bind fixes only the address and port 0 stays
  // undecided until connect.
  socket.open(tcp::v4());
  socket.set_option(BindAddressNoPort{});
  socket.bind({source, 0});
  if (auto [error] = co_await socket.async_connect(server, awaitTuple); error) fail("connect", error);
  socket.set_option(tcp::no_delay(true));
  stream.set_verify_callback(asio::ssl::host_name_verification(server.address().to_string()));
  if (auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, awaitTuple); error)
    fail("TLS handshake", error);
}

asio::awaitable<void> openWebSocket(WebSocket& ws, tcp::endpoint server, asio::ip::address_v4 source,
                                    const std::string& target) {
  co_await openTls(ws.next_layer(), server, source);
  websocket::response_type response;
  const std::string host = server.address().to_string() + ":" + std::to_string(server.port());
  // The handshake fills in response even when the server declines, which is why the HTTP status
  // can be reported for that one error; other errors carry only their own text.
  if (auto [error] = co_await ws.async_handshake(response, host, target, awaitTuple); error) {
    if (error == websocket::error::upgrade_declined)
      throw std::runtime_error("upgrade refused with HTTP " + std::to_string(response.result_int()));
    fail("upgrade", error);
  }
  ws.binary(true);
}

std::string sessionSummary(TlsStream& stream) {
  SSL* session = stream.native_handle();
  // The name can be null when OpenSSL has none for the group, and a std::string must not be built
  // from a null pointer.
  const char* group = SSL_group_to_name(session, SSL_get_negotiated_group(session));
  return std::string(SSL_get_version(session)) + " " + SSL_get_cipher_name(session) + " " +
         (group != nullptr ? group : "(no group)");
}

std::string keyType(const std::string& keyPem) {
  // The BIO reads keyPem in place without copying it, so the string must stay alive while it is
  // parsed. Both owners free their objects on each return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> text(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(text.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return "unreadable key";
  char group[64] = {};
  std::size_t length = 0;
  // Succeeds for keys on a named group, such as EC keys. An RSA key has none and falls through to
  // its size in bits.
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) == 1)
    return std::string(EVP_PKEY_get0_type_name(key.get())) + " " + group;
  return std::string(EVP_PKEY_get0_type_name(key.get())) + " " + std::to_string(EVP_PKEY_get_bits(key.get()));
}

// Reaches past the WebSocket and TLS layers to the TCP socket. The error is discarded because the
// socket may already be closed.
void drop(WebSocket& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

LoadResult runLoad(int threads, int workersPerThread, const std::filesystem::path& caFile,
                   const std::string& groups, const LoadWorker& worker) {
  const auto start = std::chrono::steady_clock::now();
  // Sized once and never resized, since each thread holds a reference to its own element.
  std::vector<LoadResult> tallies(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be references, as
    // the threads are joined before this function returns.
    running.emplace_back([&, t, &tally = tallies[static_cast<std::size_t>(t)]] {
      try {
        // Declared before io and so destroyed after it: coroutines that io still holds may refer
        // to this context.
        auto tls = clientTls(caFile, groups);
        asio::io_context io(1);
        for (int w = 0; w < workersPerThread; ++w) {
          asio::co_spawn(io, worker(tls, t, w, tally),
                         reportFailure([&tally](const std::string& text) { tally.fail(text); }));
        }
        // Returns once no work is left, that is when this thread's workers have all ended; one
        // that never ends would hold up the join below.
        io.run();
      } catch (const std::exception& error) {
        // Catches what goes wrong outside the workers, such as an unreadable CA file. An exception
        // leaving a thread's function would end the whole process.
        tally.fail(error.what());
      }
    });
  }
  for (auto& thread : running) thread.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& tally : tallies) {
    result.done += tally.done;
    if (result.session.empty()) result.session = tally.session;
    // Must come before the sum below, which makes result.failed non-zero. With failures of 0, 2
    // and 3 the second thread's text is kept and the total is 5: the first in thread order, not in
    // time.
    if (tally.failed > 0 && result.failed == 0) result.firstFailure = tally.firstFailure;
    result.failed += tally.failed;
    result.setUpMs.values.insert(result.setUpMs.values.end(), tally.setUpMs.values.begin(),
                                 tally.setUpMs.values.end());
  }
  return result;
}

}  // namespace varnwick::bench::capacity
