// An agent connection driven below the WebSocket library once its upgrade is answered. Such a
// connection is idle nearly all its life, and the relay holds thousands: between its few
// messages it keeps its socket, its TLS session without record buffers and a few small
// states, and nothing sized for bulk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay-server/protocol/agent_frames.hpp"
#include "relay-server/transport/streams.hpp"
#include "wire/wire_pipe.hpp"

namespace varnwick::relay_server {

class AgentWatch;

class AgentLine {
 public:
  using Clock = std::chrono::steady_clock;

  // A message of the agent above `maxMessageBytes` ends the connection.
  AgentLine(DetachedConnection connection, std::size_t maxMessageBytes);
  AgentLine(const AgentLine&) = delete;
  AgentLine& operator=(const AgentLine&) = delete;

  // The agent's next text or binary message. Its pings are answered and its pongs taken on the
  // way; its close is answered and ends the connection. Nothing once the connection has ended,
  // failed or broken the protocol. One caller at a time.
  boost::asio::awaitable<std::optional<AgentFrames::Frame>> nextMessage();

  // Sends one frame; it has left, whole, when this returns true. False when the connection
  // failed. Several may send at once: their frames leave one after another.
  boost::asio::awaitable<bool> send(AgentFrames::Kind kind, std::string_view payload);

  // Sends a ping as far as the socket takes it now; the rest leaves with the next frame sent. An
  // agent whose socket is full has not read for long and will not answer in time anyway.
  void ping();

  // Ends the connection at once, without a close frame: every wait on it ends.
  void drop();

 private:
  // Reads and takes apart what has arrived, without waiting and a bounded amount at a time.
  enum class Arrived { all, more, over };
  Arrived readArrived();
  // Writes what is queued, waiting for the socket as long as it takes; false when it failed.
  boost::asio::awaitable<bool> flushAll();
  // After the agent's close was answered.
  boost::asio::awaitable<void> finishClosing();

  friend class AgentWatch;
  // The watch this connection is in, and its place there, to which each arrival is reported:
  // the watch alone needs to know when bytes last came.
  AgentWatch* watch_ = nullptr;
  std::size_t watchSlot_ = 0;

  DetachedConnection connection_;  // outlives the pipe, whose BIO the session holds
  wire::WirePipe pipe_;
  AgentFrames frames_;
  std::vector<AgentFrames::Frame> messages_;  // arrived and not yet asked for, oldest first
  bool closing_ = false;                      // the agent's close came; nothing it sends after counts
  bool ended_ = false;
};

}  // namespace varnwick::relay_server
