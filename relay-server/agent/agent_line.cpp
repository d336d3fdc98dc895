#include "relay-server/agent/agent_line.hpp"

#include <openssl/err.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <utility>

#include "relay-server/agent/agent_watch.hpp"

namespace varnwick::relay_server {

namespace {

using Kind = AgentFrames::Kind;

// One read takes this much at most; an agent sends a few small messages, so it seldom fills.
constexpr std::size_t readChunkBytes = 2048;
// A peer that keeps sending is read this much at a time, and answered before more is read.
constexpr int chunksPerTurn = 16;

std::span<const std::byte> bytesOf(const std::string& text) { return std::as_bytes(std::span(text)); }

}  // namespace

AgentLine::AgentLine(DetachedConnection connection, std::size_t maxMessageBytes)
    : connection_(std::move(connection)),
      pipe_(connection_.socket, connection_.tls.get(), wire::WirePipe::Footprint::idle),
      frames_(maxMessageBytes) {}

boost::asio::awaitable<std::optional<AgentFrames::Frame>> AgentLine::nextMessage() {
  for (;;) {
    if (!messages_.empty()) {
      auto message = std::move(messages_.front());
      messages_.erase(messages_.begin());
      if (messages_.empty()) messages_ = {};
      co_return message;
    }
    if (ended_) co_return std::nullopt;
    const auto arrived = readArrived();
    // The answers leave before more is read: a peer that does not read them stops being read.
    if (pipe_.unsent() > 0) {
      const bool sent = co_await flushAll();
      if (!sent) ended_ = true;
    }
    if (closing_ && !ended_) co_await finishClosing();
    if (arrived == Arrived::over) ended_ = true;
    if (!messages_.empty() || ended_) continue;
    if (arrived == Arrived::more) {
      // More is held here or in the TLS session than the socket shows: the thread's other work
      // runs first, then this connection is read on.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      continue;
    }
    const bool ready = co_await pipe_.readable();
    if (!ready) ended_ = true;
  }
}

AgentLine::Arrived AgentLine::readArrived() {
  std::byte chunk[readChunkBytes];
  const AgentFrames::OnFrame take = [this](AgentFrames::Frame&& frame) {
    if (closing_) return;  // nothing after a close counts
    switch (frame.kind) {
      case Kind::ping:
        pipe_.queue(bytesOf(agentFrame(Kind::pong, frame.payload)));
        break;
      case Kind::pong:
        break;
      case Kind::close:
        // The closing handshake's answer carries the agent's status code back, or names a code
        // the agent may not send a protocol error.
        pipe_.queue(bytesOf(agentFrame(Kind::close, closeAnswerPayload(frame.payload))));
        closing_ = true;
        break;
      case Kind::text:
      case Kind::binary:
        messages_.push_back(std::move(frame));
        break;
    }
  };
  for (int turn = 0; turn < chunksPerTurn; ++turn) {
    const auto received = pipe_.receive(chunk);
    if (received.ended) return Arrived::over;
    if (received.bytes == 0) return Arrived::all;
    if (watch_ != nullptr) watch_->heard(watchSlot_, Clock::now());
    if (!frames_.feed(std::span(chunk, received.bytes), take) || closing_) return Arrived::over;
  }
  return Arrived::more;
}

boost::asio::awaitable<void> AgentLine::finishClosing() {
  // The close is answered: the TLS session's close notification and the end of the stream
  // follow it, and the agent, which closes the connection itself now, is read to its end. An
  // agent that never does is dropped by the watch, whose pings can no longer leave.
  if (SSL* tls = connection_.tls.get()) {
    ERR_clear_error();
    SSL_shutdown(tls);
  }
  const bool sent = co_await flushAll();
  boost::system::error_code ignored;
  connection_.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  std::byte chunk[readChunkBytes];
  while (sent) {
    const auto received = pipe_.receive(chunk);
    if (received.ended) break;
    if (received.bytes > 0) continue;
    const bool ready = co_await pipe_.readable();
    if (!ready) break;
  }
  ended_ = true;
}

boost::asio::awaitable<bool> AgentLine::send(Kind kind, std::string_view payload) {
  pipe_.queue(bytesOf(agentFrame(kind, payload)));
  const bool sent = co_await flushAll();
  co_return sent;
}

boost::asio::awaitable<bool> AgentLine::flushAll() {
  for (;;) {
    if (!pipe_.flush()) co_return false;
    if (pipe_.unsent() == 0) co_return true;
    const bool ready = co_await pipe_.writable();
    if (!ready) co_return false;
  }
}

void AgentLine::ping() {
  pipe_.queue(bytesOf(agentFrame(Kind::ping, {})));
  // A failed write shows on the socket, where the reading side notices it.
  if (!pipe_.flush()) drop();
}

void AgentLine::drop() {
  boost::system::error_code ignored;
  connection_.socket.close(ignored);
}

}  // namespace varnwick::relay_server
