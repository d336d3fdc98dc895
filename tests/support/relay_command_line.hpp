// How the tests and the bench start varnwick-relay: over TLS on a loopback port, with a
// certificate of their throwaway CA and a tokens file of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_config.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::testing {

// The relay port the program under test was built for (443 when its relay host names none):
// the tests and the bench run their relay on this machine there.
inline std::uint16_t builtRelayPort() {
  const std::string_view host = app::relayHost;
  const auto colon = host.rfind(':');
  return colon == std::string_view::npos
             ? 443
             : static_cast<std::uint16_t>(std::stoi(std::string(host.substr(colon + 1))));
}

// The relay's arguments for 127.0.0.1:`port`, handing out the remote ports `remotePorts`
// ("first-last") on two worker threads; `extra` options follow them.
inline std::vector<std::string> relayCommandLine(std::uint16_t port, const IssuedCertificate& certificate,
                                                 const std::filesystem::path& tokensFile,
                                                 const std::string& remotePorts,
                                                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments{"--listen",  "127.0.0.1:" + std::to_string(port),
                                     "--cert",    certificate.certificateFile.string(),
                                     "--key",     certificate.keyFile.string(),
                                     "--tokens",  tokensFile.string(),
                                     "--ports",   remotePorts,
                                     "--threads", "2"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Waits for the relay's own start line, not just an open port: another relay left on the port
// would answer with a certificate the program does not trust. False when the relay ended first.
inline bool relayStarted(ProgramProcess& relay) {
  const auto started = [&] { return relay.standardError().find("event=relay-started") != std::string::npos; };
  eventually([&] { return started() || !relay.running(); });
  return started() && relay.running();
}

}  // namespace varnwick::testing
