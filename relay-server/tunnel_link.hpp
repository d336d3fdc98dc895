// The meeting point of one adb-client connection and the adb-agent connection that answers
// it. Both connections of a tunnel are served by the thread of the adb-client connection (the
// adb-agent connection moves there when it joins), so a message read on one side is written to
// the other by the same thread, without waking another one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace varnwick::relay_server {

// How much one direction of a tunnel may hold: messages read from one side and not yet
// written to the other. A reader stops reading once this much is held, until the writer has
// written some of it out; a single larger message is still carried, alone.
inline constexpr std::size_t tunnelReadAheadBytes = 256 * 1024;

// Used only from the thread of the tunnel's adb-client connection.
using Signal = boost::asio::experimental::channel<void(boost::system::error_code)>;

// One direction of a tunnel: the messages held between reading and writing, in order.
class TunnelDirection {
 public:
  explicit TunnelDirection(const boost::asio::any_io_executor& executor)
      : arrived(executor, 1), drained(executor, 1) {}

  bool empty() const { return held_.empty(); }
  // The reader waits for the writer once this is true.
  bool full() const { return heldBytes_ >= tunnelReadAheadBytes; }
  // The oldest message; stays where it is while more are added.
  const boost::beast::flat_buffer& front() const { return held_.front(); }

  // A buffer for the next read, reusing one already written out when there is one.
  boost::beast::flat_buffer take(std::size_t maxMessage) {
    if (!spare_) return boost::beast::flat_buffer(maxMessage);
    auto buffer = std::move(*spare_);
    spare_.reset();
    return buffer;
  }
  void push(boost::beast::flat_buffer message) {
    heldBytes_ += message.size();
    held_.push_back(std::move(message));
    arrived.try_send(boost::system::error_code{});
  }
  void pop() {
    auto& written = held_.front();
    heldBytes_ -= written.size();
    written.clear();
    // One buffer of a usual size is kept; a large message's is given back at once.
    if (!spare_ && written.capacity() <= keptCapacity) spare_ = std::move(written);
    held_.pop_front();
    drained.try_send(boost::system::error_code{});
  }
  void close() {
    arrived.close();
    drained.close();
  }

  Signal arrived;  // the reader added a message
  Signal drained;  // the writer wrote one out

 private:
  static constexpr std::size_t keptCapacity = 64 * 1024;
  std::deque<boost::beast::flat_buffer> held_;
  std::size_t heldBytes_ = 0;
  std::optional<boost::beast::flat_buffer> spare_;
};

struct TunnelLink {
  explicit TunnelLink(const boost::asio::any_io_executor& executor)
      : home(executor), toDevice(executor), toClient(executor), joined(executor, 1) {}

  // Ends the tunnel for both sides: drops both connections, which ends every wait of both.
  // From the tunnel's thread, any number of times.
  void close() {
    if (closed) return;
    closed = true;
    toDevice.close();
    toClient.close();
    joined.close();
    // Each side clears its own entry when it ends, so what is left here is still alive.
    for (auto* drop : {&dropClient, &dropDevice}) {
      if (*drop) std::exchange(*drop, {})();
    }
  }

  // The thread that serves both connections: the adb-client connection's.
  boost::asio::any_io_executor home;
  bool closed = false;
  std::function<void()> dropClient;
  std::function<void()> dropDevice;
  TunnelDirection toDevice;  // from the adb-client connection to the adb-agent connection
  TunnelDirection toClient;
  // The adb-agent side says it has arrived.
  Signal joined;
};

// The text messages an agent connection is asked to send, in order.
using AgentMailbox =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

}  // namespace varnwick::relay_server
