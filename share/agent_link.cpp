#include "share/agent_link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/coroutine.hpp"
#include "relay/own_event_loop.hpp"
#include "relay/relay_connection.hpp"
#include "relay/tunnel_launcher.hpp"
#include "share/device_tunnel.hpp"
#include "share/relay_messages.hpp"

namespace varnwick::share {

namespace asio = boost::asio;

namespace {

constexpr auto reconnectPause = std::chrono::seconds(3);

struct AgentLink {
  std::string serial;
  std::string model;
  std::string token;
  control::ControlState state;
  ShareSettings settings;
  std::shared_ptr<control::RoleRun> shareRun;  // of the start that made the link; its end is the link's
  std::shared_ptr<relay::TunnelLauncher> tunnels;

  bool stillShared() const { return shareRun->isOpen(); }
  void log(const std::string& message) const { state.appendLog(serial + ": " + message); }

  void handle(const relay::RelayMessage& message) const {
    if (message.kind != relay::MessageKind::text) return;
    const auto request = readControlMessage(message.payload);
    if (const auto* ack = std::get_if<RegisterAck>(&request)) {
      log("远程端口 " + ack->remotePort);
    } else if (const auto* open = std::get_if<TunnelOpen>(&request)) {
      auto plan = deviceTunnelPlan(serial, open->connId, token, state, settings);
      if (tunnels) {
        tunnels->launch(std::move(plan));
      } else {
        relay::startTunnel(std::move(plan));
      }
    }
  }

  asio::awaitable<void> run() const {
    const std::string url = relay::agentUrl(settings.relay, serial, token);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (stillShared()) {
      auto connection = co_await relay::connectRelay(url);
      // An outcome that comes in as the run ends is the stop's, and the stop adds no line.
      if (!stillShared()) break;
      if (!connection) {
        log("中继连接失败：" + connection.error().text);
      } else if (!co_await serve(std::move(*connection))) {
        continue;  // a registration that could not be sent is retried at once, without a line
      }
      if (!stillShared()) break;
      pause.expires_after(reconnectPause);
      co_await pause.async_wait(awaitTuple);
    }
  }

  // Registers and listens until the connection ends or the run has ended; false when
  // the registration could not even be sent. The connection is owned here so that it drops,
  // without a close frame, as soon as the link stops using it: the relay must not see a
  // link that has left it as still online through the pause.
  asio::awaitable<bool> serve(relay::RelayConnection connection) const {
    if (!co_await connection.sendText(registrationMessage(serial, model))) co_return false;
    if (!stillShared()) co_return true;
    log("已上线中继");
    // Registered: the start's spare is kept for this device's tunnels until the link goes.
    struct Registered {
      relay::TunnelLauncher* tunnels;
      explicit Registered(relay::TunnelLauncher* kept) : tunnels(kept) {
        if (tunnels) tunnels->spares().linkUp();
      }
      ~Registered() {
        if (tunnels) tunnels->spares().linkDown();
      }
      Registered(const Registered&) = delete;
      Registered& operator=(const Registered&) = delete;
    } registered(tunnels.get());
    // The next device tunnel's TLS configuration, built while the link waits for the relay.
    if (tunnels) tunnels->prepareTls();
    while (stillShared()) {
      const auto message = co_await connection.receive();
      if (message.kind == relay::MessageKind::endOfStream || message.kind == relay::MessageKind::error) break;
      // The end of the run stops this loop at once; this covers a message taken in just before.
      if (!stillShared()) break;
      handle(message);
    }
    co_return true;
  }
};

}  // namespace

void runAgentLink(std::string serial, std::string model, std::string token, control::ControlState state,
                  ShareSettings settings, std::shared_ptr<control::RoleRun> run,
                  std::shared_ptr<relay::TunnelLauncher> tunnels) {
  const AgentLink link{std::move(serial),   std::move(model), std::move(token),  std::move(state),
                       std::move(settings), std::move(run),   std::move(tunnels)};
  // A failure that ends the link's task (an exception out of its event loop, say) is an attempt
  // that failed like any other: logged, then the pause and a new attempt.
  for (;;) {
    bool attemptFailed = false;
    const auto loopFailure = relay::runOnOwnEventLoop(
        [&link] { return link.run(); },
        [&](const std::string& failure) {
          // Nothing is logged once the run has ended.
          if (!link.stillShared()) return;
          link.log("中继连接失败：" + failure);
          attemptFailed = true;
        },
        // The run's end stops the loop at once, whatever the link waits for.
        [&link](asio::io_context& loop) { return link.shareRun->watch([&loop] { loop.stop(); }); });
    if (loopFailure) link.log("无法启动网络线程：" + *loopFailure);
    if (loopFailure || !attemptFailed || !link.stillShared()) return;
    std::this_thread::sleep_for(reconnectPause);
    if (!link.stillShared()) return;
  }
}

void startAgentLink(const std::string& serial, const std::string& model, const std::string& token,
                    const control::ControlState& state, const ShareSettings& settings,
                    const std::shared_ptr<control::RoleRun>& run,
                    const std::shared_ptr<relay::TunnelLauncher>& tunnels) {
  try {
    std::thread(runAgentLink, serial, model, token, state, settings, run, tunnels).detach();
  } catch (const std::system_error& failure) {
    state.appendLog(serial + ": 无法启动网络线程：" + failure.what());
  }
}

}  // namespace varnwick::share
