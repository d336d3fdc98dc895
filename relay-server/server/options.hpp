// The command line of varnwick-relay.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text.hpp"
#include "relay-server/server/relay_server.hpp"

namespace varnwick::relay_server {

struct RelayOptions {
  bool help = false;
  // Read the tokens file and the certificate and key, then exit without listening: the service
  // manager runs this before a start or a reload, beside a relay that holds the port already.
  bool check = false;
  RelayConfig config;
  std::filesystem::path certificate;  // empty with `plain`
  std::filesystem::path key;
  bool plain = false;
  std::filesystem::path tokens;
  // After SIGUSR1, how long tunnels may go on before the relay stops anyway.
  std::chrono::milliseconds drainTimeout{60'000};
};

// The arguments after the program name. A failure names the option and what it expects.
Result<RelayOptions> parseRelayOptions(const std::vector<std::string>& arguments);

std::string relayUsage();

}  // namespace varnwick::relay_server
