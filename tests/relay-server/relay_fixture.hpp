// The relay server run in this process on an ephemeral loopback port, plain or over TLS with a
// throwaway CA, with the peers that talk to it.
#pragma once

#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>

#include "relay-server/server/relay_server.hpp"
#include "tests/relay-server/relay_peer.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {

// Two accepted tokens; the first has characters that need percent-encoding.
inline const std::string alphaToken = "al pha&=#+/令 of team one";
inline const std::string betaToken = "beta-team-token-0002";

// The value, or the test's end with the error's text.
template <class T>
T required(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text);
  return std::move(*result);
}

// Limits small enough for a test to reach.
relay_server::RelayLimits testLimits();

// The query value as the client writes it: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string encodeValue(const std::string& text);

std::string agentTarget(const std::string& token, const std::string& deviceId);
std::string deviceTarget(const std::string& token, const std::string& deviceId, const std::string& connId);
std::string clientTarget(const std::string& token, std::uint16_t port);

// What the relay derives from the token itself (it derives them from the token's digest).
relay_server::TokenKeys deriveTokenKeysOf(std::string_view token);

// The range the in-process fixture hands ports from.
inline constexpr relay_server::PortRange fixturePorts{40000, 40009};
// A device's home port under `token`: where every relay puts it unless a collision moved it.
std::uint16_t homePort(const std::string& token, const std::string& deviceId,
                       relay_server::PortRange range = fixturePorts);
// The first of "{prefix}0", "{prefix}1", ... whose home port is `port`.
std::string deviceWithHome(const std::string& token, std::uint16_t port,
                           relay_server::PortRange range = fixturePorts,
                           const std::string& prefix = "serial-");
// The remotePort of a register-ack (0 when there is none).
std::uint16_t ackedPort(const std::string& ack);

class RelayFixture {
 public:
  // `settings` go to alphaToken and betaToken in turn (names, limits); the admin listener is
  // always on, on an ephemeral loopback port.
  explicit RelayFixture(bool tls = false, relay_server::RelayLimits limits = testLimits(),
                        const std::vector<relay_server::TokenSettings>& settings = {},
                        relay_server::AdminLimits admin = {});
  ~RelayFixture();

  RelayAddress address() const { return address_; }
  std::uint16_t adminPort() const { return adminPort_; }
  relay_server::RelayServer& server() { return *server_; }
  // The tokens with these settings, for a reload.
  static relay_server::TokenList tokens(const std::vector<relay_server::TokenSettings>& settings);
  boost::asio::io_context& io() { return io_; }

  // A peer upgraded at `target`; fails the test unless the relay answers `status`.
  std::unique_ptr<RelayPeer> connect(const std::string& target, unsigned status = 101);

  // An agent that has registered; its remote port from the register-ack.
  struct Agent {
    std::unique_ptr<RelayPeer> peer;
    std::uint16_t port = 0;
  };
  Agent registerDevice(const std::string& token, const std::string& deviceId,
                       const std::string& model = "Pixel 7");

  // A client of `port` joined to a new device connection of `agent`.
  struct Tunnel {
    std::unique_ptr<RelayPeer> client;
    std::unique_ptr<RelayPeer> device;
    std::string connId;
  };
  Tunnel openTunnel(Agent& agent, const std::string& token, const std::string& deviceId);
  // The connId of the next tunnel-open the agent receives ("" when none comes).
  static std::string nextTunnelOpen(RelayPeer& agent);

 private:
  std::unique_ptr<TestPki> pki_;
  boost::asio::io_context io_;
  std::unique_ptr<relay_server::RelayServer> server_;
  RelayAddress address_;
  std::uint16_t adminPort_ = 0;
};

// The relay program on an ephemeral loopback port; its port once it has said it started.
struct RunningRelay {
  std::unique_ptr<ProgramProcess> process;
  std::uint16_t port = 0;

  explicit RunningRelay(const std::vector<std::string>& arguments) {
    process = std::make_unique<ProgramProcess>(VARNWICK_RELAY_PROGRAM, arguments);
    std::smatch listening;
    std::string log;
    const bool admin = std::find(arguments.begin(), arguments.end(), "--admin") != arguments.end();
    const bool started = eventually([&] {
      log = process->standardError();
      return (!admin || log.find("event=admin-listening") != std::string::npos) &&
             std::regex_search(log, listening,
                               std::regex(R"(event=relay-started listen=127\.0\.0\.1:(\d+))"));
    });
    if (!started) throw std::runtime_error("relay did not start: " + log);
    port = static_cast<std::uint16_t>(std::stoi(listening[1]));
    if (std::regex_search(log, listening, std::regex(R"(event=admin-listening listen=127\.0\.0\.1:(\d+))")))
      adminPort = static_cast<std::uint16_t>(std::stoi(listening[1]));
  }
  std::uint16_t adminPort = 0;  // with --admin

  std::string log() const { return process->standardError(); }
  bool logged(const std::string& text) const {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }
  void signal(int number) const { ::kill(process->pid(), number); }
};

}  // namespace varnwick::testing
