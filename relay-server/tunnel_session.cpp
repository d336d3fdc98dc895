#include "relay-server/tunnel_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>
#include <optional>
#include <utility>

#include "relay-server/relay_log.hpp"
#include "relay-server/relay_streams.hpp"
#include "relay/frame_forwarder.hpp"
#include "relay/wire_pipe.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// What one side has sent and the other has not been given yet, above what the sockets hold:
// decrypted bytes still to be passed on (at most a frame header between reads), records read
// and not yet decrypted, and records written for the far side that its socket has not taken.
// A side is read only while its far side's unsent bytes stay below their limit, so a far side
// that does not read holds this side back.
constexpr std::size_t passageBytes = 64 * 1024;
constexpr std::size_t unsentLimit = 64 * 1024;
// A direction that always finds more to read lets the thread's other work run after this much.
constexpr std::size_t turnBytes = 1024 * 1024;

// One direction of a tunnel.
struct Passage {
  explicit Passage(std::uint64_t maxMessageBytes) : frames(relay::FrameForwarder::clientFramesAsFrames(maxMessageBytes)) {}
  // Left uninitialised: only what was read into it is ever used.
  std::unique_ptr<std::byte[]> storage = std::make_unique_for_overwrite<std::byte[]>(passageBytes);
  std::span<std::byte> buffer{storage.get(), passageBytes};
  std::size_t filled = 0;
  relay::FrameForwarder frames;
  std::uint64_t bytes = 0;  // payload passed on
};

// Hands what the passage holds to the far side; false when a frame is refused.
bool passOn(Passage& passage, relay::WirePipe& to) {
  const auto outcome = passage.frames.forward(passage.buffer.first(passage.filled),
                                              [&to](std::span<const std::byte> piece) { to.queue(piece); });
  passage.bytes += outcome.payloadBytes;
  std::memmove(passage.buffer.data(), passage.buffer.data() + outcome.used, passage.filled - outcome.used);
  passage.filled -= outcome.used;
  return !outcome.refused;
}

// Writes out everything queued for `to`; false when the tunnel ended meanwhile.
asio::awaitable<bool> drain(relay::WirePipe& to, const TunnelLink& link) {
  for (;;) {
    if (!to.flush()) co_return false;
    if (to.unsent() == 0) co_return true;
    const bool ready = co_await to.writable();
    if (!ready || link.closed) co_return false;
  }
}

// One side's messages, passed to the far side as they arrive, until either side ends.
asio::awaitable<void> carry(relay::WirePipe& from, relay::WirePipe& to, Passage& passage, TunnelLink& link) {
  const auto executor = co_await asio::this_coro::executor;
  std::size_t thisTurn = 0;
  bool refused = !passOn(passage, to);  // what arrived before the far side joined
  while (!refused) {
    const auto received = from.receive(passage.buffer.subspan(passage.filled));
    if (received.ended) break;
    if (received.bytes > 0) {
      passage.filled += received.bytes;
      refused = !passOn(passage, to);
      if (to.unsent() >= unsentLimit) {
        const bool drained = co_await drain(to, link);
        if (!drained) break;
      }
      if ((thisTurn += received.bytes) >= turnBytes) {
        thisTurn = 0;
        co_await asio::post(executor, asio::use_awaitable);
        if (link.closed) break;
      }
      continue;
    }
    // All that has arrived leaves before this side is waited for.
    if (to.unsent() > 0) {
      const bool drained = co_await drain(to, link);
      if (!drained) break;
      continue;
    }
    const bool ready = co_await from.readable();
    if (!ready || link.closed) break;
  }
  // What this side sent before its end still reaches the far side, in order; then both go.
  if (!link.closed) co_await drain(to, link);
  link.close();
}

// Until the device side joins, the client's first bytes wait in their passage (as much as it
// holds), and a client that leaves ends the tunnel. Never returns otherwise.
asio::awaitable<void> holdUntilJoined(relay::WirePipe& client, Passage& passage, TunnelLink& link) {
  while (passage.filled < passage.buffer.size()) {
    const auto received = client.receive(passage.buffer.subspan(passage.filled));
    if (received.ended) {
      link.close();
      co_return;
    }
    passage.filled += received.bytes;
    if (received.bytes > 0) continue;
    const bool ready = co_await client.readable();
    if (!ready) co_return;
  }
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(awaitTuple);
}

template <class WebSocket>
SSL* tlsSession(WebSocket& ws) {
  if constexpr (std::is_same_v<WebSocket, TlsWebSocket>) {
    return ws.next_layer().native_handle();
  } else {
    return nullptr;
  }
}

// While one side of a tunnel runs, closing the link drops its connection; once it has ended,
// the link no longer reaches it.
class SideOfLink {
 public:
  template <class WebSocket>
  SideOfLink(TunnelLink& link, std::function<void()>& drop, WebSocket& ws) : link_(link), drop_(drop) {
    drop_ = [&ws] { dropConnection(ws); };
    if (link_.closed) std::exchange(drop_, {})();
  }
  ~SideOfLink() {
    drop_ = {};
    link_.close();
  }
  SideOfLink(const SideOfLink&) = delete;
  SideOfLink& operator=(const SideOfLink&) = delete;

 private:
  TunnelLink& link_;
  std::function<void()>& drop_;
};

}  // namespace

std::string connLabel(const std::string& connId) { return connId.substr(0, 8); }

template <class WebSocket>
asio::awaitable<void> runClientTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller,
                                      const std::string& connId, const std::string& deviceId,
                                      RelayContext& context) {
  relay::WirePipe client(beast::get_lowest_layer(ws).socket(), tlsSession(ws));
  Passage toDevice(context.limits.maxMessageBytes);
  Passage toClient(context.limits.maxMessageBytes);
  bool expired = false;
  std::optional<SideOfLink> side;
  side.emplace(link, link.dropClient, ws);

  asio::steady_timer timer(co_await asio::this_coro::executor, context.limits.tunnelTimeout);
  auto first = co_await (link.joined.async_receive(awaitTuple) || timer.async_wait(awaitTuple) ||
                         holdUntilJoined(client, toDevice, link));
  bool joined = first.index() == 0 && !std::get<0>(std::get<0>(first));
  if (!joined && context.registry.withdrawTunnel(connId)) {
    expired = first.index() == 1;
    link.close();
  } else if (!joined) {
    // The device side took the tunnel just as the wait ended: it is on its way.
    auto [error] = co_await link.joined.async_receive(awaitTuple);
    joined = !error;
  }
  if (joined && !link.closed && link.device != nullptr) {
    relay::WirePipe& device = *link.device;
    co_await (carry(client, device, toDevice, link) && carry(device, client, toClient, link));
  }
  side.reset();

  const std::string token = "#" + std::to_string(caller.token);
  if (expired) {
    logEvent("tunnel-expired", {{"peer", caller.peer}, {"token", token}, {"conn", connLabel(connId)},
                                {"deviceId", deviceId}, {"port", std::to_string(caller.target.port)}});
  } else {
    logEvent("tunnel-closed", {{"peer", caller.peer}, {"token", token}, {"conn", connLabel(connId)},
                               {"deviceId", deviceId}, {"port", std::to_string(caller.target.port)},
                               {"bytesToDevice", std::to_string(toDevice.bytes)},
                               {"bytesToClient", std::to_string(toClient.bytes)}});
  }
}

// The device side only lends its connection: the adb-client side carries both directions, and
// this side waits until the tunnel ends.
template <class WebSocket>
asio::awaitable<void> runDeviceTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller, RelayContext&) {
  relay::WirePipe device(beast::get_lowest_layer(ws).socket(), tlsSession(ws));
  const SideOfLink side(link, link.dropDevice, ws);
  link.device = &device;
  link.joined.try_send(boost::system::error_code{});
  logEvent("tunnel-joined", {{"peer", caller.peer}, {"token", "#" + std::to_string(caller.token)},
                             {"conn", connLabel(caller.target.connId)}, {"deviceId", caller.target.deviceId}});
  co_await link.ended.async_receive(awaitTuple);
  link.device = nullptr;
}

template asio::awaitable<void> runClientTunnel(PlainWebSocket&, TunnelLink&, const Caller&, const std::string&,
                                               const std::string&, RelayContext&);
template asio::awaitable<void> runClientTunnel(TlsWebSocket&, TunnelLink&, const Caller&, const std::string&,
                                               const std::string&, RelayContext&);
template asio::awaitable<void> runDeviceTunnel(PlainWebSocket&, TunnelLink&, const Caller&, RelayContext&);
template asio::awaitable<void> runDeviceTunnel(TlsWebSocket&, TunnelLink&, const Caller&, RelayContext&);

}  // namespace varnwick::relay_server
