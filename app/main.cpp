// Process entry: shared state, the control service on its own thread, then the window.
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "adb/local_adb.hpp"
#include "app/build_config.hpp"
#include "app/packaged_files.hpp"
#include "base/coroutine.hpp"
#include "base/freed_buffers.hpp"
#include "connect/connect_mode.hpp"
#include "control/control_state.hpp"
#include "control/http_service.hpp"
#include "control/routes.hpp"
#include "relay/relay_endpoint.hpp"
#include "share/share_mode.hpp"

#if VARNWICK_GUI
#include "app/window_host.hpp"
#else
#include "app/termination_signal.hpp"
#endif

namespace {

using boost::asio::ip::tcp;
using namespace varnwick;

// The window's address in main spells this number out again, so the two must be changed together.
constexpr unsigned short controlPort = 8765;
// Differs from the ADB server's port below, since both endpoints are on the loopback address and
// one port cannot be listened on twice.
constexpr unsigned short localEntryPort = 5038;
constexpr unsigned short adbServerPort = 5037;

control::RoleActions roleActions() {
  const auto loopback = boost::asio::ip::address_v4::loopback();
  const relay::RelayEndpoint relayEndpoint(app::relayHost);
  const connect::ConnectSettings connectSettings{relayEndpoint, tcp::endpoint(loopback, localEntryPort)};
  const share::ShareSettings shareSettings{relayEndpoint, tcp::endpoint(loopback, adbServerPort),
                                           adb::AdbTool()};

  control::RoleActions actions;
  actions.refreshDevices = [tool = shareSettings.adbTool](const control::ControlState& state) {
    adb::refreshDevices(state.devices(), tool);
  };
  actions.startShare = [shareSettings](const control::ControlState& state,
                                       const control::ShareStart& request) {
    return share::startShareMode(state, request, shareSettings);
  };
  actions.stopShare = &share::stopShareMode;
  actions.startConnect = [connectSettings](const control::ControlState& state,
                                           const control::ConnectStart& request) {
    return connect::startConnectMode(state, request, connectSettings);
  };
  actions.stopConnect = &connect::stopConnectMode;
  return actions;
}

}  // namespace

int main() try {
#if !VARNWICK_GUI
  app::prepareForTerminationSignal();
#endif
  keepFreedBuffersForReuse();
  // Every relay connection uses the TLS library's default provider, loaded once up front.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  const control::ControlState state;
  const tcp::endpoint controlEndpoint(boost::asio::ip::address_v4::loopback(), controlPort);
  control::startControlServiceThread(controlEndpoint,
                                     control::Routes(state, &app::packagedFile, roleActions()));

#if VARNWICK_GUI
  const std::string failure = app::runWindow({.label = "varnwick",
                                              .url = "http://127.0.0.1:8765/",
                                              .title = "Varnwick Client",
                                              .width = 1000,
                                              .height = 720,
                                              .minWidth = 680,
                                              .minHeight = 520,
                                              .resizable = true});
  std::cerr << "error running Varnwick: " << failure << '\n';
  return 1;
#else
  app::waitForTerminationSignal();
  std::fflush(nullptr);
  std::_Exit(0);
#endif
} catch (...) {
  // What escapes start-up (a failed allocation, a thread that cannot start) ends the program
  // with its text rather than with an abort.
  std::cerr << "varnwick: " << failureText(std::current_exception()) << '\n';
  return 1;
}
