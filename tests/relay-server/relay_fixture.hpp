// The relay server run in this process on an ephemeral loopback port, plain or over TLS with a
// throwaway CA, with the peers that talk to it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "relay-server/relay_server.hpp"
#include "tests/relay-server/relay_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {

// Two accepted tokens; the first has characters that need percent-encoding.
inline const std::string alphaToken = "al pha&=#+/令";
inline const std::string betaToken = "beta";

// Limits small enough for a test to reach.
relay_server::RelayLimits testLimits();

// The query value as the client writes it: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string encodeValue(const std::string& text);

std::string agentTarget(const std::string& token, const std::string& deviceId);
std::string deviceTarget(const std::string& token, const std::string& deviceId, const std::string& connId);
std::string clientTarget(const std::string& token, std::uint16_t port);

class RelayFixture {
 public:
  // `settings` go to alphaToken and betaToken in turn (names, limits); the admin listener is
  // always on, on an ephemeral loopback port.
  explicit RelayFixture(bool tls = false, relay_server::RelayLimits limits = testLimits(),
                        std::vector<relay_server::TokenSettings> settings = {});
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
  Agent registerDevice(const std::string& token, const std::string& deviceId, const std::string& model = "Pixel 7");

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

}  // namespace varnwick::testing
