#include "connect/client_tunnel.hpp"

#include <boost/asio/this_coro.hpp>

#include "connect/native_socket.hpp"
#include "relay/own_event_loop.hpp"
#include "relay/relay_connection.hpp"
#include "relay/stream_bridge.hpp"

namespace varnwick::connect {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Owns the accepted descriptor until the tunnel's event loop takes it, so that every early end
// closes the local connection.
class AcceptedSocket {
 public:
  explicit AcceptedSocket(tcp::socket::native_handle_type handle) : handle_(handle) {}
  ~AcceptedSocket() {
    if (handle_ != noSocket) closeNativeSocket(handle_);
  }
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;

  tcp::socket::native_handle_type take() { return std::exchange(handle_, noSocket); }

 private:
  tcp::socket::native_handle_type handle_;
};

// Runs on the connection opened ahead when there is one, else on a new one.
asio::awaitable<void> clientTunnel(AcceptedSocket& accepted, const TunnelSettings& settings,
                                   const control::ControlState& state,
                                   std::optional<asio::ssl::context>& relayTls,
                                   std::optional<relay::ReadyConnection> ready = std::nullopt) {
  auto url = relay::adbClientUrl(settings.relay, settings.remotePort, settings.token);
  // Awaited apart: GCC 12 destroys the result of a co_await inside a conditional expression twice.
  Result<relay::RelayConnection> relay = ErrorText{};
  if (ready) {
    relay = co_await relay::connectRelayOn(std::move(url), std::move(*ready));
  } else {
    relay = co_await relay::connectRelay(std::move(url), std::move(relayTls));
  }
  if (!relay) {
    state.appendLog("远程连接失败：" + relay.error().text);
    co_return;
  }
  state.appendLog("Varnwick 隧道已连接");

  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.assign(tcp::v4(), accepted.take(), error);
  if (error) {
    state.appendLog("本机 ADB 连接失败：" + describeError(error));
    co_return;  // the relay connection drops as it goes out of scope, with no close frame
  }
  // Bytes the local client sent while the relay connection was being opened are still
  // waiting in the socket; the bridge forwards them first.
  relay::StreamBridge bridge(std::move(socket), std::move(*relay));
  co_await bridge.run();
  state.appendLog("Varnwick 隧道已关闭");
  bridge.release();
}

// The tunnel's task on a spare's thread; its parameters live in its own frame.
asio::awaitable<void> runOnSpare(std::shared_ptr<AcceptedSocket> accepted, TunnelSettings settings,
                                 control::ControlState state, std::optional<relay::ReadyConnection> ready) {
  std::optional<asio::ssl::context> noTls;
  co_await clientTunnel(*accepted, settings, state, noTls, std::move(ready));
}

}  // namespace

void runClientTunnel(tcp::socket::native_handle_type acceptedSocket, TunnelSettings settings,
                     control::ControlState state, std::optional<asio::ssl::context> relayTls) {
  AcceptedSocket accepted(acceptedSocket);
  const auto loopFailure = relay::runOnOwnEventLoop(
      [&] { return clientTunnel(accepted, settings, state, relayTls); },
      [&state](const std::string& failure) { state.appendLog("Varnwick 隧道已关闭：" + failure); });
  if (loopFailure) state.appendLog("远程桥接线程启动失败：" + *loopFailure);
}

relay::TunnelWork clientTunnelWork(tcp::socket::native_handle_type acceptedSocket, TunnelSettings settings,
                                   control::ControlState state) {
  // Shared by the copies a std::function may make; closed with the last of them on every path.
  const auto accepted = std::make_shared<AcceptedSocket>(acceptedSocket);
  relay::TunnelWork work;
  work.task = [accepted, settings = std::move(settings), state](std::optional<relay::ReadyConnection> ready) {
    return runOnSpare(accepted, settings, state, std::move(ready));
  };
  work.onNoEventLoop = [state](const std::string& failure) {
    state.appendLog("远程桥接线程启动失败：" + failure);
  };
  work.onUnexpected = [state](const std::string& failure) {
    state.appendLog("Varnwick 隧道已关闭：" + failure);
  };
  return work;
}

}  // namespace varnwick::connect
