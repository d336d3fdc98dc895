#include "relay/stream_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace varnwick::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto awaitableTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

StreamBridge::StreamBridge(asio::ip::tcp::socket socket, RelayConnection relay)
    : socket_(std::move(socket)), relay_(std::move(relay)) {}

StreamBridge::~StreamBridge() { release(); }

asio::awaitable<void> StreamBridge::run() {
  try {
    co_await (localToRelay() || relayToLocal());
  } catch (const boost::system::system_error&) {
    // A direction interrupted while the other finished; the bridge has ended either way.
  }
}

void StreamBridge::release() {
  if (released_) return;
  released_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  relay_.drop();
}

asio::awaitable<void> StreamBridge::localToRelay() {
  for (;;) {
    const auto [readError, count] = co_await socket_.async_read_some(asio::buffer(chunk_), awaitableTuple);
    // A read of nothing is the local peer's end of stream; a read error ends the direction too.
    if (readError || count == 0) co_return;
    // The message goes out straight from the chunk: it is not read again until the send is done.
    const auto sent = co_await relay_.sendBinary(asio::buffer(chunk_.data(), count));
    if (!sent) co_return;
  }
}

asio::awaitable<void> StreamBridge::relayToLocal() {
  for (;;) {
    const RelayMessage message = co_await relay_.receive();
    if (message.kind != MessageKind::binary) co_return;
    if (message.payload.empty()) continue;
    const auto [writeError, written] =
        co_await asio::async_write(socket_, asio::buffer(message.payload), awaitableTuple);
    if (writeError) co_return;
  }
}

}  // namespace varnwick::relay
