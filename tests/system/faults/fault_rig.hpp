// The stage for fault tests of the real program: Debian's adb server with emulated devices, the
// program driven through its control API on 8765, and at the relay's built-in address either
// the varnwick-relay program or a scripted relay stand-in behind a TCP forwarder. Helpers open
// tunnels through the local entry, break them, and watch the log and the program's resources.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/emulated_device.hpp"
#include "tests/support/process_resources.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/relay_command_line.hpp"
#include "tests/support/scripted_relay_peer.hpp"
#include "tests/support/tcp_forwarder.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::faults {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

inline constexpr std::uint16_t controlPort = 8765;
inline constexpr std::uint16_t entryPort = 5038;
inline const std::string token = "fault-token-of-the-rig";

using testing::builtRelayPort;

// ---- the program's control API ----
nlohmann::json post(const std::string& route, const nlohmann::json& body = nlohmann::json::object());
nlohmann::json status();
// The log's messages without their stamps, oldest first.
std::vector<std::string> logMessages();
int countLogged(const std::string& prefix);

// ---- local ADB clients on the entry ----
using testing::adbRequest;
// A connection through the entry to the device's "cat" service: every byte sent comes back.
tcp::socket openShellCat(boost::asio::io_context& io, const std::string& serial);
// Reads exactly `size` bytes; fewer when the connection ends or `timeout` passes first.
std::string receiveExactly(tcp::socket& socket, std::size_t size, std::chrono::milliseconds timeout = 10s);
// Sends `text` and reads as many bytes back, giving up after `timeout`.
bool echoes(tcp::socket& socket, const std::string& text, std::chrono::milliseconds timeout = 10s);
// True once the peer has ended the connection (end of stream or reset), bytes before it
// discarded; false if it is still open after `timeout`.
bool seesEnd(tcp::socket& socket, std::chrono::milliseconds timeout = 10s);
// Closes with SO_LINGER 0, so the peer gets a reset instead of an end of stream.
void resetConnection(tcp::socket& socket);

class FaultRig : public ::testing::Test {
 protected:
  // Starts the adb server and attaches `deviceCount` emulated devices.
  explicit FaultRig(int deviceCount = 1);
  void SetUp() override;
  void TearDown() override;

  // varnwick-relay on the built-in address with the rig's certificate and token.
  void startRelay(const std::vector<std::string>& extraArguments = {});
  void killRelay();  // SIGKILL: no goodbye to anyone
  // A scripted stand-in at the built-in address instead of the relay program.
  testing::ScriptedRelayPeer& startScriptedRelay(const testing::PeerScript& script = {});
  void startProgram();
  std::string serial(std::size_t device = 0) const { return devices_.at(device)->serial(); }

  // Waits until the devices are listed, starts share mode for all of them and waits until each
  // link is online with a remote port; the port of the first device.
  int shareDevices();
  void startConnect(int remotePort);
  // Stops connect mode and starts it again on `remotePort` once the entry's port is free.
  void restartConnect(int remotePort);
  // The port of the newest "远程端口" line of the device; 0 if there is none.
  int newestRemotePort(std::size_t device = 0);
  // Share mode, then connect mode on the first device's port.
  void startBothRoles();

  testing::ResourceSample sample() const;
  // Waits until the program runs no more threads than `level`.
  bool threadsSettleAt(int level, std::chrono::milliseconds timeout = 15s) const;
  // Log lines opened and closed in equal numbers, for both tunnel kinds.
  bool tunnelLinesBalanced() const;
  std::string describe() const;

  std::vector<std::unique_ptr<testing::EmulatedDevice>> devices_;
  testing::TestPki pki_;
  testing::IssuedCertificate certificate_ = pki_.issue({"localhost"}, {"127.0.0.1", "::1"});
  std::unique_ptr<testing::ProgramProcess> relay_;
  std::unique_ptr<testing::ScriptedRelayPeer> scripted_;
  std::unique_ptr<testing::TcpForwarder> forwarder_;
  std::unique_ptr<testing::ProgramProcess> program_;

 private:
  int deviceCount_;
};

}  // namespace varnwick::faults
