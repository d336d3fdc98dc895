// A WebSocket-over-TLS server on 127.0.0.1 that stands in for the relay: each test scripts how
// it answers the upgrade and what it sends, and reads back what the client sent. Every wait has
// a time-out, so a test fails instead of hanging. Connections must not outlive their peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace varnwick::testing {

using namespace std::chrono_literals;

enum class PeerMessageKind { text, binary, ping, pong, close };

struct PeerMessage {
  PeerMessageKind kind;
  std::string payload;  // for a close: the reason
};

// How connections accepted from now on are treated.
struct PeerScript {
  unsigned upgradeStatus = 101;  // anything else refuses the upgrade with that HTTP status
  bool readMessages = true;      // false: read nothing until startReading()
  // Not empty: the upgrade is answered by hand, with this binary message in the same TLS record
  // right behind the answer, as a proxy may send them. The connection then only waits for its
  // end: nothing else is sent or read on it.
  std::string messageWithUpgrade{};
};

class PeerConnection {
 public:
  struct Session;  // the peer thread's side of the connection
  using Action = std::function<void(const std::shared_ptr<Session>&, std::function<void(bool)>)>;
  PeerConnection() = default;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The upgrade request as it arrived: target, and the headers in order with their spelling.
  std::string target() const;
  std::vector<std::pair<std::string, std::string>> headers() const;
  // How many TCP segments with data the client had sent when its upgrade request was read.
  unsigned segmentsBeforeUpgrade() const;

  // Each send returns once the peer has written it (true) or failed to (false).
  bool sendText(std::string text);
  bool sendBinary(std::string data);
  bool sendPing(const std::string& payload = {});
  // Starts the closing exchange with a close frame and returns; sends after it wait for its end.
  bool sendClose(std::uint16_t code = 1000);
  // Closes the TCP socket at once: no close frame, no TLS close notification.
  void drop();
  // Starts reading messages on a connection accepted with readMessages = false.
  void startReading();

  // The next message received that the test has not taken yet; nothing after the time-out.
  std::optional<PeerMessage> nextMessage(std::chrono::milliseconds timeout = 10s);
  // Takes binary messages until `bytes` bytes have come (or something else arrives, or the
  // time-out passes) and returns them.
  std::vector<std::string> binaryMessages(std::size_t bytes, std::chrono::milliseconds timeout = 10s);
  // True once reading has ended (the client dropped the connection, or it failed).
  bool waitForEnd(std::chrono::milliseconds timeout = 10s);
  bool closeFrameReceived() const;
  // The error that ended reading, e.g. "stream truncated" for a TCP close without TLS close_notify.
  std::string endReason() const;

 private:
  friend class ScriptedRelayPeer;
  bool runOnPeer(Action action, std::chrono::milliseconds timeout = 10s);
  void add(PeerMessage message);
  void finish(std::string reason);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  unsigned segmentsBeforeUpgrade_ = 0;
  std::deque<PeerMessage> unread_;
  bool closeFrameReceived_ = false;
  bool ended_ = false;
  std::string endReason_;
  // Commands reach the session on the peer's thread while the peer lives.
  bool peerAlive_ = true;
  std::function<void(std::function<void()>)> post_;
  std::weak_ptr<Session> session_;
};

class ScriptedRelayPeer {
 public:
  // Listens on 127.0.0.1 at an ephemeral port with the given certificate.
  explicit ScriptedRelayPeer(const IssuedCertificate& certificate, PeerScript script = {});
  ~ScriptedRelayPeer();
  ScriptedRelayPeer(const ScriptedRelayPeer&) = delete;
  ScriptedRelayPeer& operator=(const ScriptedRelayPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}", for a RelayEndpoint.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void setScript(PeerScript script);

  // TLS handshakes this peer has completed as the server; a client's own end of the handshake
  // is done by then too.
  int handshakes() const;
  // Connections whose client went after the TLS handshake without sending an upgrade request, as
  // a connection opened ahead (a spare) goes when it is not used.
  int endedBeforeUpgrade() const;
  // The next connection whose upgrade request has been read, in arrival order; null on time-out.
  std::shared_ptr<PeerConnection> nextConnection(std::chrono::milliseconds timeout = 10s);

  struct Server;

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace varnwick::testing
