#include "connect/client_tunnel.hpp"

#include <memory>

#include "relay/tunnel_launcher.hpp"

namespace varnwick::connect {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Owns the accepted descriptor until the tunnel's event loop takes it, so that every early end
// closes the local connection.
class AcceptedSocket {
 public:
  explicit AcceptedSocket(NativeSocket handle) : handle_(handle) {}
  ~AcceptedSocket() {
    if (handle_ != noSocket) closeNativeSocket(handle_);
  }
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;

  NativeSocket take() { return std::exchange(handle_, noSocket); }

 private:
  NativeSocket handle_;
};

asio::awaitable<Result<tcp::socket>> adopt(std::shared_ptr<AcceptedSocket> accepted,
                                           asio::any_io_executor executor) {
  tcp::socket socket(executor);
  boost::system::error_code error;
  socket.assign(tcp::v4(), accepted->take(), error);
  if (error) co_return ErrorText{describeError(error)};
  co_return std::move(socket);
}

}  // namespace

relay::TunnelPlan clientTunnelPlan(NativeSocket acceptedSocket, const TunnelSettings& settings,
                                   const control::ControlState& state) {
  // Shared by the copies the plan's functions may make; closed with the last of them.
  const auto accepted = std::make_shared<AcceptedSocket>(acceptedSocket);
  relay::TunnelPlan plan;
  plan.url = relay::adbClientUrl(settings.relay, settings.remotePort, settings.token);
  plan.openLocal = [accepted](asio::any_io_executor executor) {
    return adopt(accepted, std::move(executor));
  };
  plan.lines = {
      .relayFailed = "远程连接失败：",
      .relayConnected = "Varnwick 隧道已连接",
      .localFailed = "本机 ADB 连接失败：",
      .localConnected = {},  // adopting the accepted connection adds nothing to tell
      .closed = "Varnwick 隧道已关闭",
      .failed = "Varnwick 隧道已关闭：",
      .noThread = "远程桥接线程启动失败：",
  };
  plan.log = [state](const std::string& line) { state.appendLog(line); };
  return plan;
}

void runClientTunnel(NativeSocket acceptedSocket, const TunnelSettings& settings,
                     const control::ControlState& state) {
  relay::runTunnel(clientTunnelPlan(acceptedSocket, settings, state));
}

}  // namespace varnwick::connect
