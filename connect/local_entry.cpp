#include "connect/local_entry.hpp"

#include "connect/client_tunnel.hpp"
#include "connect/native_socket.hpp"
#include "control/listener_options.hpp"
#include "relay/tunnel_launcher.hpp"

namespace varnwick::connect {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The longest the accept thread goes without looking at the running flag.
constexpr auto idlePause = std::chrono::milliseconds(60);
constexpr int listenBacklog = 128;

bool nobodyWaiting(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// A peer that reset before we took it, or a signal, says nothing about the listener itself.
bool passingAcceptError(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::interrupted;
}

}  // namespace

ListeningSocket::ListeningSocket() = default;

void ListeningSocket::awaitCaller(std::chrono::milliseconds limit) {
  bool ready = false;
  acceptor_.async_wait(tcp::acceptor::wait_read,
                       [&ready](const boost::system::error_code&) { ready = true; });
  io_.restart();
  io_.run_for(limit);
  if (!ready) {
    // Nobody called: take the wait back so that the next one starts afresh.
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    io_.restart();
    io_.run();
  }
}

boost::system::result<std::unique_ptr<ListeningSocket>, EntryError> openLocalEntry(
    const tcp::endpoint& endpoint) {
  auto entry = std::make_unique<ListeningSocket>();
  auto& acceptor = entry->acceptor();
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) error = control::prepareListener(acceptor);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(listenBacklog, error);
  if (error) return EntryError{EntryError::Step::bind, describeError(error)};
  acceptor.non_blocking(true, error);
  if (error) return EntryError{EntryError::Step::nonBlocking, describeError(error)};
  return entry;
}

void runLocalEntry(std::unique_ptr<ListeningSocket> entry, const TunnelSettings& settings,
                   const control::ControlState& state) {
  auto& acceptor = entry->acceptor();
  // Its spare closes with this thread: a stopped role keeps none.
  relay::TunnelLauncher tunnels(settings.relay, [state] { return state.isRunning(control::Role::connect); });
  // The next tunnel's TLS configuration, built while nobody is waiting for it.
  tunnels.prepareTls();
  while (state.isRunning(control::Role::connect)) {
    boost::system::error_code error;
    const NativeSocket accepted = acceptNativeSocket(acceptor, error);
    if (!error) {
      tunnels.launch(clientTunnelPlan(accepted, settings, state));
    } else if (nobodyWaiting(error)) {
      entry->awaitCaller(idlePause);
    } else if (!passingAcceptError(error)) {
      state.appendLog("本机连接监听失败：" + describeError(error));
      break;
    }
  }
  // `entry` closes the listener as it goes out of scope.
}

}  // namespace varnwick::connect
