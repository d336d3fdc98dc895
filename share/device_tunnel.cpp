#include "share/device_tunnel.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>
#include <thread>

#include "base/coroutine.hpp"
#include "relay/own_event_loop.hpp"
#include "relay/relay_connection.hpp"
#include "relay/stream_bridge.hpp"
#include "relay/tunnel_stream.hpp"
#include "share/own_device_conversation.hpp"

namespace varnwick::share {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Runs on the connection opened ahead when there is one, else on a new one.
asio::awaitable<void> deviceTunnel(const std::string& serial, const std::string& connId,
                                   const std::string& token, const control::ControlState& state,
                                   const ShareSettings& settings, std::optional<asio::ssl::context>& relayTls,
                                   std::optional<relay::ReadyConnection> ready = std::nullopt) {
  const std::string prefix = serial + ": ";
  // The relay comes first: a tunnel the relay will not carry never touches the ADB server.
  auto url = relay::adbAgentUrl(settings.relay, serial, connId, token);
  // Awaited apart: GCC 12 destroys the result of a co_await inside a conditional expression twice.
  Result<relay::RelayConnection> relay = ErrorText{};
  if (ready) {
    relay = co_await relay::connectRelayOn(std::move(url), std::move(*ready));
  } else {
    relay = co_await relay::connectRelay(std::move(url), std::move(relayTls));
  }
  if (!relay) {
    state.appendLog(prefix + "隧道连接失败：" + relay.error().text);
    co_return;
  }

  tcp::socket adbServer(co_await asio::this_coro::executor);
  auto [error] = co_await adbServer.async_connect(settings.adbServer, awaitTuple);
  if (error) {
    state.appendLog(prefix + "本地 ADB 服务不可用：" + describeError(error));
    co_return;  // the relay connection drops as it goes out of scope, with no close frame
  }

  state.appendLog(prefix + "设备隧道已建立");
  // The tunnel answers for its own device only: the adb host protocol is read until the device
  // service's stream begins, and only that stream is carried unchanged.
  relay::TunnelStream stream(*relay);
  bool carried = false;
  if (stream.usable()) {
    carried = co_await talkForOwnDevice(stream, adbServer, settings.adbServer, serial, state);
  }
  if (!carried) {
    state.appendLog(prefix + "设备隧道已关闭");
    // Released as the bridge releases its connections.
    boost::system::error_code ignored;
    adbServer.shutdown(tcp::socket::shutdown_send, ignored);
    adbServer.close(ignored);
    relay->drop();
    co_return;
  }
  relay::StreamBridge bridge(std::move(adbServer), std::move(*relay), stream.handOver());
  co_await bridge.run();
  state.appendLog(prefix + "设备隧道已关闭");
  bridge.release();
}

// The tunnel's task on a spare's thread; its parameters live in its own frame.
asio::awaitable<void> runOnSpare(std::string serial, std::string connId, std::string token,
                                 control::ControlState state, ShareSettings settings,
                                 std::optional<relay::ReadyConnection> ready) {
  std::optional<asio::ssl::context> noTls;
  co_await deviceTunnel(serial, connId, token, state, settings, noTls, std::move(ready));
}

}  // namespace

void runDeviceTunnel(std::string serial, std::string connId, std::string token,
                     control::ControlState state, ShareSettings settings,
                     std::optional<asio::ssl::context> relayTls) {
  const auto loopFailure = relay::runOnOwnEventLoop(
      [&] { return deviceTunnel(serial, connId, token, state, settings, relayTls); },
      [&](const std::string& failure) { state.appendLog(serial + ": 设备隧道已关闭：" + failure); });
  if (loopFailure) state.appendLog(serial + ": 无法启动隧道线程：" + *loopFailure);
}

relay::TunnelWork deviceTunnelWork(std::string serial, std::string connId, std::string token,
                                   control::ControlState state, ShareSettings settings) {
  relay::TunnelWork work;
  work.onNoEventLoop = [serial, state](const std::string& failure) {
    state.appendLog(serial + ": 无法启动隧道线程：" + failure);
  };
  work.onUnexpected = [serial, state](const std::string& failure) {
    state.appendLog(serial + ": 设备隧道已关闭：" + failure);
  };
  work.task = [serial = std::move(serial), connId = std::move(connId), token = std::move(token), state,
               settings = std::move(settings)](std::optional<relay::ReadyConnection> ready) {
    return runOnSpare(serial, connId, token, state, settings, std::move(ready));
  };
  return work;
}

void startDeviceTunnel(const std::string& serial, const std::string& connId, const std::string& token,
                       const control::ControlState& state, const ShareSettings& settings,
                       std::optional<asio::ssl::context> relayTls) {
  try {
    std::thread(runDeviceTunnel, serial, connId, token, state, settings, std::move(relayTls)).detach();
  } catch (const std::system_error& failure) {
    // The relay is left waiting for an adb-agent that never comes; it gives up on its own.
    state.appendLog(serial + ": 无法启动隧道线程：" + failure.what());
  }
}

}  // namespace varnwick::share
