#include "share/device_tunnel.hpp"

#include "base/coroutine.hpp"
#include "relay/tunnel_launcher.hpp"
#include "relay/tunnel_stream.hpp"
#include "share/own_device_conversation.hpp"

namespace varnwick::share {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<Result<tcp::socket>> connectAdbServer(tcp::endpoint adbServer,
                                                      asio::any_io_executor executor) {
  tcp::socket socket(executor);
  auto [error] = co_await socket.async_connect(adbServer, awaitTuple);
  if (error) co_return ErrorText{describeError(error)};
  co_return std::move(socket);
}

// The tunnel answers for its own device only: the adb host protocol is read until the device
// service's stream begins, and only that stream is carried unchanged.
asio::awaitable<std::optional<relay::StreamBridge::Resume>> answerForOwnDevice(relay::RelayConnection& relay,
                                                                               tcp::socket& adbServer,
                                                                               tcp::endpoint adbEndpoint,
                                                                               std::string serial,
                                                                               control::ControlState state) {
  relay::TunnelStream stream(relay);
  if (!stream.usable()) co_return std::nullopt;
  if (!co_await talkForOwnDevice(stream, adbServer, adbEndpoint, serial, state)) co_return std::nullopt;
  co_return stream.handOver();
}

}  // namespace

relay::TunnelPlan deviceTunnelPlan(const std::string& serial, const std::string& connId,
                                   const std::string& token, const control::ControlState& state,
                                   const ShareSettings& settings) {
  const std::string prefix = serial + ": ";
  relay::TunnelPlan plan;
  // The relay comes first: a tunnel the relay will not carry never touches the ADB server.
  plan.url = relay::adbAgentUrl(settings.relay, serial, connId, token);
  plan.openLocal = [adbServer = settings.adbServer](asio::any_io_executor executor) {
    return connectAdbServer(adbServer, std::move(executor));
  };
  plan.opening = [adbServer = settings.adbServer, serial, state](relay::RelayConnection& relay,
                                                                 tcp::socket& local) {
    return answerForOwnDevice(relay, local, adbServer, serial, state);
  };
  plan.lines = {
      .relayFailed = prefix + "隧道连接失败：",
      .relayConnected = {},  // the tunnel is told of once both sides stand
      .localFailed = prefix + "本地 ADB 服务不可用：",
      .localConnected = prefix + "设备隧道已建立",
      .closed = prefix + "设备隧道已关闭",
      .failed = prefix + "设备隧道已关闭：",
      .noThread = prefix + "无法启动隧道线程：",
  };
  plan.log = [state](const std::string& line) { state.appendLog(line); };
  return plan;
}

void runDeviceTunnel(const std::string& serial, const std::string& connId, const std::string& token,
                     const control::ControlState& state, const ShareSettings& settings) {
  relay::runTunnel(deviceTunnelPlan(serial, connId, token, state, settings));
}

}  // namespace varnwick::share
