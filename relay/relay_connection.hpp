// One WebSocket-over-TLS connection to the relay, opened on the calling thread's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text.hpp"
#include "relay/client_tls.hpp"
#include "relay/relay_endpoint.hpp"
#include "trust/trust_anchors.hpp"

namespace varnwick::wire {
class WirePipe;
}

namespace varnwick::relay {

// The largest message the relay may send, whether it is received here or carried by a bridge
// (see relay/stream_bridge.hpp); a larger one ends either.
inline constexpr std::uint64_t largestIncomingMessage = 64ull * 1024 * 1024;

enum class MessageKind { text, binary, ping, pong, close, endOfStream, error };

// What the relay sent next, or how the incoming side ended.
struct RelayMessage {
  MessageKind kind = MessageKind::endOfStream;
  std::string payload;          // text, binary, ping or pong data; the reason of a close
  std::uint16_t closeCode = 0;  // status code of a close, 0 when the relay gave none
  std::string error;            // one-line text of a receive error
};

// Owns the connection; dropping it (or destroying the object) closes the TCP socket at once,
// with no close frame and no TLS close notification. One receive and one send may be in
// flight at the same time, from two coroutines of the owning io_context; never more of each.
class RelayConnection {
 public:
  struct Impl;
  explicit RelayConnection(std::shared_ptr<Impl> impl);
  RelayConnection(RelayConnection&&) noexcept = default;
  RelayConnection& operator=(RelayConnection&& other) noexcept;
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;
  ~RelayConnection();

  // Sends one text message, complete when it has been written to the socket. A cancelled send
  // leaves the connection unusable.
  boost::asio::awaitable<Result<void>> sendText(std::string text);

  // The next message. Pings, pongs and close frames come out as messages of their own (the
  // pong answer to a ping is sent automatically); a close frame drops the connection at once
  // instead of answering it, so endOfStream follows. After endOfStream or error, every further
  // receive yields the error "Trying to work with closed connection". Cancelling a receive
  // loses nothing: a message that arrives later is kept for the next receive.
  boost::asio::awaitable<RelayMessage> receive();

  // Hands the connection's bytes to a caller that frames them itself: the returned pipe reads
  // and writes them from now on, and `arrived` receives what came in right behind the upgrade
  // answer (the start of the relay's first frames). No message is sent or received through
  // this object afterwards; drop() still ends the connection. Null when the connection has
  // gone or a message has already been read from it.
  wire::WirePipe* takeWire(std::vector<std::byte>& arrived);

  // Closes the TCP socket directly; pending operations end with errors.
  void drop();
  bool isOpen() const;
  // Whether its TLS session was resumed from a ticket of an earlier connection rather than
  // verified afresh.
  bool resumedSession() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A relay connection opened ahead of the tunnel that will use it: TCP connected and the TLS
// session established and verified, the WebSocket upgrade not yet sent, so that the tunnel only
// has to send it. Belongs to the event loop it was made on; dropping it closes the socket.
class ReadyConnection {
 public:
  // Nothing opened yet; the TLS configuration is one of its own (see relay/client_tls.hpp).
  explicit ReadyConnection(const boost::asio::any_io_executor& executor);
  ReadyConnection(ReadyConnection&&) noexcept = default;
  ReadyConnection& operator=(ReadyConnection&&) noexcept = default;

  // Closes the socket; an opening under way ends with an error.
  void drop() { connection_.drop(); }
  // Whether the relay has closed the connection opened ahead (its time for the upgrade ran out,
  // say), or it was dropped; false before it was opened.
  bool relayHasClosed() const;

 private:
  friend boost::asio::awaitable<Result<void>> openAhead(ReadyConnection& ready,
                                                        const RelayEndpoint& endpoint);
  friend boost::asio::awaitable<Result<RelayConnection>> connectRelayOn(std::string url,
                                                                        ReadyConnection ready);
  friend boost::asio::awaitable<void> closeUnused(ReadyConnection ready);

  std::shared_ptr<RelayConnection::Impl> impl_;
  RelayConnection connection_;  // owns the socket: dropping it closes it
  std::string host_;
  std::uint16_t port_ = 0;
  // The reading of the trust anchors the relay's certificate was verified with.
  trust::TrustAnchorsVersion anchors_ = 0;
  bool opened_ = false;
};

// The first part of connectRelay for the relay of `endpoint`: name resolution, TCP and TLS, with
// the same checks and the same error texts, ending before the upgrade.
boost::asio::awaitable<Result<void>> openAhead(ReadyConnection& ready, const RelayEndpoint& endpoint);

// Closes a connection opened ahead that no tunnel took, once the session tickets the relay sent on
// it are taken in (a few milliseconds at most): the next connection, a kept spare's successor say,
// resumes with them. Nothing is sent on it.
boost::asio::awaitable<void> closeUnused(ReadyConnection ready);

// connectRelay for `url` on a connection opened ahead: only the upgrade is sent. A connection that
// cannot be used as it is (its opening failed, it is for another relay, the trust anchors have
// changed since it was verified) or that turns out broken before the relay answered the upgrade
// (the relay closed it or went away) is dropped without a word, and a new connection is opened as
// connectRelay does: the caller learns only what a new connection would have told it.
boost::asio::awaitable<Result<RelayConnection>> connectRelayOn(std::string url, ReadyConnection ready);

// Opens a connection to a "wss://host[:port]/..." URL: name resolution and each address in
// turn, TLS verified against the trust anchors of the moment and the URL's host, then the
// WebSocket opening handshake. Every failure is one line starting "IO error: ", "TLS error: ",
// "HTTP error: ", "HTTP format error: ", "URL error: " or "WebSocket protocol error: ";
// nothing stays open after a failure. No time-out, no retry. `unusedTls`, when given, is a
// configuration from newClientTls() that no other connection has used; without it the
// connection builds its own.
boost::asio::awaitable<Result<RelayConnection>> connectRelay(
    std::string url, std::optional<boost::asio::ssl::context> unusedTls = std::nullopt);

}  // namespace varnwick::relay
