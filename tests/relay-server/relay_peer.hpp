// A WebSocket client of the relay under test, plain or over TLS, driven step by step from the
// test's thread. All peers of a test share one io_context, so that while the test waits on one
// peer the others' pending reads and writes go on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace varnwick::testing {

struct RelayAddress {
  std::uint16_t port = 0;
  // Set: connect over TLS to "localhost", trusting only this CA file.
  std::optional<std::filesystem::path> caFile;
  // Set: connect from this loopback address (127.0.0.x), as a client on another host would.
  std::optional<std::string> from = std::nullopt;
};

struct Incoming {
  enum class Kind { binary, text, ended } kind = Kind::ended;
  std::string data;
  // For `ended`: the relay sent a close frame rather than just dropping the connection.
  bool closeFrame = false;
};

class RelayPeer {
 public:
  RelayPeer(boost::asio::io_context& io, RelayAddress address);
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  // Performs the upgrade at `target`; the HTTP status of the answer (101 when upgraded).
  unsigned open(const std::string& target);

  void sendBinary(const std::string& data);
  void sendText(const std::string& data);
  void sendPing();
  void sendClose();
  // Starts sending these binary messages one after another without waiting.
  void startSending(std::deque<std::string> messages);
  bool sendingDone() const;

  // The next message, or nothing when none came within `timeout` (the read stays pending).
  std::optional<Incoming> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Pings the relay sent on this connection so far (seen while reading).
  int pingsSeen() const;

  // Runs the shared io_context until `done` holds or `timeout` passes.
  template <class Condition>
  bool runUntil(Condition done, std::chrono::milliseconds timeout);

 private:
  // Everything the pending operations use; they hold it, so a peer may go away at any time.
  struct State;
  void queue(bool binary, std::string data);
  bool runOnce(std::chrono::steady_clock::time_point deadline);

  boost::asio::io_context& io_;
  RelayAddress address_;
  std::shared_ptr<State> state_;
};

template <class Condition>
bool RelayPeer::runUntil(Condition done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (!runOnce(deadline)) return done();
  }
  return true;
}

// A random binary payload of `size` bytes.
std::string randomBytes(std::size_t size);

// A ClientHello as OpenSSL's client writes it first, taken from a memory BIO: what a flood sends
// without ever finishing it.
std::string clientHello();

}  // namespace varnwick::testing
