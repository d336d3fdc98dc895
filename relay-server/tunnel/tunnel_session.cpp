#include "relay-server/tunnel/tunnel_session.hpp"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/coroutine.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "relay-server/tokens/rate_limit.hpp"
#include "relay-server/tokens/token_accounts.hpp"
#include "relay-server/transport/streams.hpp"
#include "wire/frame_forwarder.hpp"
#include "wire/wire_pipe.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {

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
  Passage(std::uint64_t maxMessageBytes, const asio::any_io_executor& executor, RateLimit& limit,
          std::atomic<std::uint64_t>& counted, const char* senderLeft, const char* receiverLeft)
      : frames(wire::FrameForwarder::clientFramesAsFrames(maxMessageBytes)),
        limit(limit),
        pace(executor),
        counted(counted),
        senderLeft(senderLeft),
        receiverLeft(receiverLeft) {}
  // Left uninitialised: only what was read into it is ever used.
  std::unique_ptr<std::byte[]> storage = std::make_unique_for_overwrite<std::byte[]>(passageBytes);
  std::span<std::byte> buffer{storage.get(), passageBytes};
  std::size_t filled = 0;
  wire::FrameForwarder frames;
  std::uint64_t bytes = 0;  // payload passed on
  // The token's cap for this direction, and the timer a capped side waits on.
  RateLimit& limit;
  asio::steady_timer pace;
  // `bytes` as others may read it while the tunnel is open.
  std::atomic<std::uint64_t>& counted;
  // Why the tunnel ended when the reading side ended, or when the writing side failed.
  const char* senderLeft;
  const char* receiverLeft;
};

// Hands what the passage holds to the far side; false when a frame is refused.
bool passOn(Passage& passage, wire::WirePipe& to) {
  const auto outcome = passage.frames.forward(passage.buffer.first(passage.filled),
                                              [&to](std::span<const std::byte> piece) { to.queue(piece); });
  passage.bytes += outcome.payloadBytes;
  if (outcome.payloadBytes > 0) passage.counted.store(passage.bytes, std::memory_order_relaxed);
  std::memmove(passage.buffer.data(), passage.buffer.data() + outcome.used, passage.filled - outcome.used);
  passage.filled -= outcome.used;
  return !outcome.refused;
}

// Writes out everything queued for `to`; false when the tunnel ended meanwhile.
asio::awaitable<bool> drain(wire::WirePipe& to, TunnelLink& link, const char* receiverLeft) {
  for (;;) {
    if (!to.flush()) {
      link.noteEnd(receiverLeft);
      co_return false;
    }
    if (to.unsent() == 0) co_return true;
    const bool ready = co_await to.writable();
    if (!ready && !link.closed) link.noteEnd(receiverLeft);
    if (!ready || link.closed) co_return false;
  }
}

// One side's messages, passed to the far side as they arrive, until either side ends.
asio::awaitable<void> carry(wire::WirePipe& from, wire::WirePipe& to, Passage& passage, TunnelLink& link) {
  const auto executor = co_await asio::this_coro::executor;
  std::size_t thisTurn = 0;
  bool refused = !passOn(passage, to);  // what arrived before the far side joined
  if (refused) link.noteEnd("protocol-error");
  while (!refused) {
    auto room = passage.buffer.subspan(passage.filled);
    // Without a cap this costs one relaxed load per read; with one, a lock per read.
    const bool limited = passage.limit.limited();
    if (limited) {
      const auto allowance = passage.limit.allowance(room.size());
      if (allowance.bytes == 0) {
        // What was read leaves before this side waits for its cap.
        if (to.unsent() > 0) {
          if (!co_await drain(to, link, passage.receiverLeft)) break;
          continue;
        }
        // Until the cap lets this side read again; closing the link cancels the wait.
        if (link.closed) break;
        passage.pace.expires_after(allowance.wait);
        co_await passage.pace.async_wait(awaitTuple);
        if (link.closed) break;
        continue;
      }
      room = room.first(allowance.bytes);
    }
    const auto received = from.receive(room);
    if (limited) passage.limit.spend(received.bytes);
    if (received.ended) {
      link.noteEnd(passage.senderLeft);
      break;
    }
    if (received.bytes > 0) {
      passage.filled += received.bytes;
      refused = !passOn(passage, to);
      if (refused) link.noteEnd("protocol-error");
      if (to.unsent() >= unsentLimit) {
        const bool drained = co_await drain(to, link, passage.receiverLeft);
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
      const bool drained = co_await drain(to, link, passage.receiverLeft);
      if (!drained) break;
      continue;
    }
    const bool ready = co_await from.readable();
    if (!ready || link.closed) break;
  }
  // What this side sent before its end still reaches the far side, in order; then both go.
  if (!link.closed) co_await drain(to, link, passage.receiverLeft);
  link.close();
}

// Until the device side joins, the client's first bytes wait in their passage (as much as it
// holds), and a client that leaves ends the tunnel. Never returns otherwise.
asio::awaitable<void> holdUntilJoined(wire::WirePipe& client, Passage& passage, TunnelLink& link) {
  while (passage.filled < passage.buffer.size()) {
    const auto received = client.receive(passage.buffer.subspan(passage.filled));
    if (received.ended) {
      link.close("client-closed");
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
  // Closing only closes channels and cancels timers: a throw there is a broken invariant, and
  // ending the program is the right answer to it.
  ~SideOfLink() {  // NOLINT(bugprone-exception-escape): see above
    drop_ = {};
    link_.close();
  }
  SideOfLink(const SideOfLink&) = delete;
  SideOfLink& operator=(const SideOfLink&) = delete;

 private:
  TunnelLink& link_;
  std::function<void()>& drop_;
};

// Counts and logs the end of a tunnel; its listing goes with it.
void reportEnd(const TunnelLink& link, const Caller& caller, const std::string& connId,
               const std::string& deviceId, RelayContext& context, bool expired,
               std::chrono::steady_clock::time_point started, std::uint64_t toDevice, std::uint64_t toClient,
               std::optional<TokenAccount::Listing<TunnelRecord>>& listing) {
  const auto& account = *caller.account;
  const std::string reason = link.endReason != nullptr ? link.endReason : "closed";
  const auto duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", duration);
  context.metrics.tunnelEnded(account.series(), reason, toDevice, toClient, listing);
  const std::string token = account.name();
  if (expired) {
    logEvent("tunnel-expired", {{"peer", caller.peer},
                                {"token", token},
                                {"conn", connLabel(connId)},
                                {"deviceId", deviceId},
                                {"port", std::to_string(caller.target.port)}});
  } else {
    logEvent("tunnel-closed", {{"peer", caller.peer},
                               {"token", token},
                               {"conn", connLabel(connId)},
                               {"deviceId", deviceId},
                               {"port", std::to_string(caller.target.port)},
                               {"bytesToDevice", std::to_string(toDevice)},
                               {"bytesToClient", std::to_string(toClient)},
                               {"duration", std::string(seconds)},
                               {"reason", reason}});
  }
}

}  // namespace

std::string connLabel(const std::string& connId) { return connId.substr(0, 8); }

template <class WebSocket>
asio::awaitable<void> runClientTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller,
                                      const std::string& connId, const std::string& deviceId,
                                      RelayContext& context) {
  const auto executor = co_await asio::this_coro::executor;
  auto& account = *caller.account;
  auto record = std::make_shared<TunnelRecord>();
  record->deviceId = deviceId;
  record->port = caller.target.port;
  record->since = std::chrono::system_clock::now();
  std::optional<TokenAccount::Listing<TunnelRecord>> listing;
  listing.emplace(TokenAccount::list(caller.account, record));
  const auto started = std::chrono::steady_clock::now();

  wire::WirePipe client(beast::get_lowest_layer(ws).socket(), tlsSession(ws));
  Passage toDevice(context.limits.maxMessageBytes, executor, account.toDevice, record->toDevice,
                   "client-closed", "device-closed");
  Passage toClient(context.limits.maxMessageBytes, executor, account.toClient, record->toClient,
                   "device-closed", "client-closed");
  // Until this returns, closing the link also ends a wait for the bandwidth cap.
  struct Pacing {
    TunnelLink& link;
    ~Pacing() { link.pacing.clear(); }
  } const pacing{link};
  link.pacing = {&toDevice.pace, &toClient.pace};
  bool expired = false;
  std::optional<SideOfLink> side;
  side.emplace(link, link.dropClient, ws);

  asio::steady_timer timer(executor, context.limits.tunnelTimeout);
  auto first = co_await (link.joined.async_receive(awaitTuple) || timer.async_wait(awaitTuple) ||
                         holdUntilJoined(client, toDevice, link));
  bool joined = first.index() == 0 && !std::get<0>(std::get<0>(first));
  if (!joined && context.registry.withdrawTunnel(connId)) {
    expired = first.index() == 1;
    link.close(expired ? "device-timeout" : nullptr);
  } else if (!joined) {
    // The device side took the tunnel just as the wait ended: it is on its way.
    auto [error] = co_await link.joined.async_receive(awaitTuple);
    joined = !error;
  }
  if (joined && !link.closed && link.device != nullptr) {
    context.metrics.tunnelJoined(std::chrono::steady_clock::now() - caller.arrived);
    wire::WirePipe& device = *link.device;
    co_await (carry(client, device, toDevice, link) && carry(device, client, toClient, link));
  }
  side.reset();
  reportEnd(link, caller, connId, deviceId, context, expired, started, toDevice.bytes, toClient.bytes,
            listing);
}

// The device side only lends its connection: the adb-client side carries both directions, and
// this side waits until the tunnel ends.
template <class WebSocket>
asio::awaitable<void> runDeviceTunnel(WebSocket& ws, TunnelLink& link, const Caller& caller, RelayContext&) {
  wire::WirePipe device(beast::get_lowest_layer(ws).socket(), tlsSession(ws));
  const SideOfLink side(link, link.dropDevice, ws);
  link.device = &device;
  link.joined.try_send(boost::system::error_code{});
  logEvent("tunnel-joined", {{"peer", caller.peer},
                             {"token", caller.account->name()},
                             {"conn", connLabel(caller.target.connId)},
                             {"deviceId", caller.target.deviceId}});
  co_await link.ended.async_receive(awaitTuple);
  link.device = nullptr;
}

template asio::awaitable<void> runClientTunnel(PlainWebSocket&, TunnelLink&, const Caller&,
                                               const std::string&, const std::string&, RelayContext&);
template asio::awaitable<void> runClientTunnel(TlsWebSocket&, TunnelLink&, const Caller&, const std::string&,
                                               const std::string&, RelayContext&);
template asio::awaitable<void> runDeviceTunnel(PlainWebSocket&, TunnelLink&, const Caller&, RelayContext&);
template asio::awaitable<void> runDeviceTunnel(TlsWebSocket&, TunnelLink&, const Caller&, RelayContext&);

}  // namespace varnwick::relay_server
