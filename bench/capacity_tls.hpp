// How the capacity bench's clients reach a TLS server on loopback: a TCP connection from a
// chosen loopback source address, TLS verified against the throwaway CA with a full handshake
// every time, and for the relay a WebSocket upgrade on top. Every step is bounded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/road_measures.hpp"

namespace varnwick::bench::capacity {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using WebSocket = boost::beast::websocket::stream<TlsStream>;

// A client context that trusts only `caFile` and keeps no sessions: each connection costs the
// server a full handshake, as a first visit does. `groups`, when given, replaces the key exchange
// groups the machine's OpenSSL configuration offers (in OpenSSL's list syntax).
asio::ssl::context clientTls(const std::filesystem::path& caFile, const std::string& groups = {});

// Closes a socket unless disarmed (by its end) within a time limit: Asio's TLS and Beast's
// WebSocket operations all end with an error once their socket is closed, whether or not they
// honour cancellation.
class SocketDeadline {
 public:
  SocketDeadline(tcp::socket& socket, std::chrono::steady_clock::duration limit);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

 private:
  std::shared_ptr<bool> armed_;
  asio::steady_timer timer_;
};

// Connects from `source` (port chosen by the kernel at connect time) to `server` and completes
// the TLS handshake. Throws on failure.
asio::awaitable<void> openTls(TlsStream& stream, tcp::endpoint server, asio::ip::address_v4 source);

// openTls, then the WebSocket upgrade to `target` (binary messages from then on). Throws on
// failure, with the HTTP status when the upgrade was refused.
asio::awaitable<void> openWebSocket(WebSocket& ws, tcp::endpoint server, asio::ip::address_v4 source,
                                    const std::string& target);

// What the handshake of `stream` settled on: protocol, cipher and key exchange group.
std::string sessionSummary(TlsStream& stream);

// The key type of a PEM private key, such as "EC P-256" or "RSA 2048".
std::string keyType(const std::string& keyPem);

// What a load's clients counted: what they completed (tunnels echoed, connections answered), their
// failures with the first one's text, what the first TLS handshake settled on, each set-up's
// milliseconds where they time it, and the seconds the whole load took.
struct LoadResult {
  long done = 0;
  long failed = 0;
  std::string firstFailure;
  std::string session;
  Samples setUpMs;
  double seconds = 0;

  void fail(const std::string& text) {
    if (failed++ == 0) firstFailure = text;
  }
};

// One client worker of a load, given its thread's TLS context, its thread's and its own index,
// and its thread's tally; it runs until the load's end.
using LoadWorker =
    std::function<asio::awaitable<void>(asio::ssl::context& tls, int thread, int worker, LoadResult& tally)>;

// `threads` threads, each with an io_context of its own and a client context from clientTls(caFile,
// groups), each running `workersPerThread` workers to their end; their tallies summed.
LoadResult runLoad(int threads, int workersPerThread, const std::filesystem::path& caFile,
                   const std::string& groups, const LoadWorker& worker);

// Closes the TCP socket under a WebSocket at once: no close frame (the relay treats one on a
// tunnel as a protocol error) and no TLS close notification.
void drop(WebSocket& ws);

}  // namespace varnwick::bench::capacity
