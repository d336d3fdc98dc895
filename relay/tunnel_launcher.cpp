#include "relay/tunnel_launcher.hpp"

#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <thread>

#include "relay/client_tls.hpp"
#include "relay/own_event_loop.hpp"

namespace varnwick::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Logs one of the plan's lines, followed by the failure it names; an empty line is not logged.
// A copy of the plan's log, so that it outlives the plan where the tunnel never starts.
auto lineLogger(const TunnelPlan& plan, std::string line) {
  return [log = plan.log, line = std::move(line)](const std::string& failure) {
    if (!line.empty()) log(line + failure);
  };
}

void logLine(const TunnelPlan& plan, const std::string& line, const std::string& failure = {}) {
  lineLogger(plan, line)(failure);
}

// The relay first, on the connection opened ahead when there is one, else on a new one; then
// the local side, the role's opening, and the bridge until either side ends.
asio::awaitable<void> carryTunnel(TunnelPlan plan, std::optional<asio::ssl::context> tls,
                                  std::optional<ReadyConnection> ready) {
  // Awaited apart: GCC 12 destroys the result of a co_await inside a conditional expression twice.
  Result<RelayConnection> relay = ErrorText{};
  if (ready) {
    relay = co_await connectRelayOn(plan.url, std::move(*ready));
  } else {
    relay = co_await connectRelay(plan.url, std::move(tls));
  }
  if (!relay) {
    logLine(plan, plan.lines.relayFailed, relay.error().text);
    co_return;
  }
  logLine(plan, plan.lines.relayConnected);

  auto local = co_await plan.openLocal(co_await asio::this_coro::executor);
  if (!local) {
    logLine(plan, plan.lines.localFailed, local.error().text);
    co_return;  // the relay connection drops as it goes out of scope, with no close frame
  }
  logLine(plan, plan.lines.localConnected);

  std::optional<StreamBridge::Resume> resume;
  if (plan.opening) {
    resume = co_await plan.opening(*relay, *local);
    if (!resume) {
      logLine(plan, plan.lines.closed);
      // Released as the bridge releases its connections.
      boost::system::error_code ignored;
      local->shutdown(tcp::socket::shutdown_send, ignored);
      local->close(ignored);
      relay->drop();
      co_return;
    }
  }
  // Bytes the local side sent while the relay connection was being opened are still waiting in
  // the socket; the bridge forwards them first.
  StreamBridge bridge(std::move(*local), std::move(*relay), std::move(resume));
  co_await bridge.run();
  logLine(plan, plan.lines.closed);
  bridge.release();
}

// The tunnel's task on a spare's thread; the plan lives in its own frame.
TunnelWork workOnSpare(TunnelPlan plan) {
  TunnelWork work;
  work.onNoEventLoop = lineLogger(plan, plan.lines.noThread);
  work.onUnexpected = lineLogger(plan, plan.lines.failed);
  work.task = [plan = std::move(plan)](std::optional<ReadyConnection> ready) {
    return carryTunnel(plan, std::nullopt, std::move(ready));
  };
  return work;
}

}  // namespace

void runTunnel(TunnelPlan plan, std::optional<asio::ssl::context> tls) {
  const auto loopFailure =
      runOnOwnEventLoop([&] { return carryTunnel(plan, std::move(tls), std::nullopt); },
                        [&plan](const std::string& failure) { logLine(plan, plan.lines.failed, failure); });
  if (loopFailure) logLine(plan, plan.lines.noThread, *loopFailure);
}

void startTunnel(TunnelPlan plan, std::optional<asio::ssl::context> tls) {
  const auto tellNoThread = lineLogger(plan, plan.lines.noThread);
  try {
    std::thread([plan = std::move(plan), tls = std::move(tls)]() mutable {
      runTunnel(std::move(plan), std::move(tls));
    }).detach();
  } catch (const std::system_error& failure) {
    // The plan has gone with the thread that never came, and with it what it would have
    // adopted. A relay waiting for this tunnel gives up on its own.
    tellNoThread(failure.what());
  }
}

TunnelLauncher::TunnelLauncher(RelayEndpoint endpoint, std::function<bool()> roleRuns, SpareKeeping keeping,
                               SpareRenewal renewal)
    : spares_(std::move(endpoint), std::move(roleRuns), keeping, renewal) {}

void TunnelLauncher::launch(TunnelPlan plan) {
  if (!spares_.handOver([&plan] { return workOnSpare(std::move(plan)); })) {
    startTunnel(std::move(plan), takeTls());
    prepareTls();
  }
  spares_.keepOneReady();
}

void TunnelLauncher::prepareTls() {
  {
    std::lock_guard lock(mutex_);
    if (nextTls_) return;
  }
  // Built outside the lock: it takes a few hundred microseconds.
  auto tls = prepareClientTls();
  std::lock_guard lock(mutex_);
  if (!nextTls_) nextTls_ = std::move(tls);
}

std::optional<asio::ssl::context> TunnelLauncher::takeTls() {
  std::lock_guard lock(mutex_);
  return std::exchange(nextTls_, std::nullopt);
}

}  // namespace varnwick::relay
