#include "bench/distant_road.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>

#include "bench/program_control.hpp"
#include "bench/road_paths.hpp"
#include "tests/support/relay_command_line.hpp"

namespace varnwick::bench {

namespace {

using namespace std::chrono_literals;
using testing::ProgramProcess;

const std::string token = "distance-bench-token";

// The host name of the relay endpoint the program was built with, without its port.
std::string builtRelayName() {
  const std::string host = app::relayHost;
  return host.substr(0, host.rfind(':'));
}

// True once something accepts connections at `at` (from this thread's machine).
bool becomesReachable(const boost::asio::ip::tcp::endpoint& at) {
  return testing::eventually([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(at, error);
    return !error;
  });
}

}  // namespace

DistantRoad::DistantRoad(const EmulatedLinks& links) : links_(links) {
  const std::string relayAddress = EmulatedLinks::relayAddress().to_string();
  const auto certificate = pki_.issue({builtRelayName()}, {relayAddress});
  // Only the programs see this file, mounted over /etc/hosts in a mount namespace of their own:
  // the relay's name leads to the relay's machine, the machine's own files stay as they are.
  hostsFile_ = pki_.folder() / "hosts";
  std::ofstream(hostsFile_) << relayAddress << " " << builtRelayName() << "\n";
  std::ofstream(pki_.folder() / "tokens") << token << "\n";
  auto arguments =
      testing::relayCommandLine(builtRelayPort(), certificate, pki_.folder() / "tokens", "42100-42109");
  arguments.at(1) = relayAddress + ":" + std::to_string(builtRelayPort());
  links.relay().run([&] { relay_ = std::make_unique<ProgramProcess>(VARNWICK_BENCH_RELAY, arguments); });
  // The relay listens on its machine's address only; its readiness is seen from a client's.
  if (!links.client().run([] {
        return becomesReachable({EmulatedLinks::relayAddress(), builtRelayPort()});
      })) {
    throw std::runtime_error("relay: " + relay_->standardError());
  }
  // A CA installed long ago, as on a real machine: a file written just now is read again at
  // every connection until it has settled, which would be measured too.
  std::filesystem::last_write_time(pki_.caFile(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  sharing_ = startProgram(links.share());
  connecting_ = startProgram(links.client());
}

std::unique_ptr<ProgramProcess> DistantRoad::startProgram(const NetworkNamespace& machine) const {
  return machine.run([&] {
    // unshare gives the program a mount namespace of its own (private), in which the bench's
    // hosts file covers the machine's; the program then replaces the shell.
    auto program = std::make_unique<ProgramProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--mount", "--", "/bin/sh", "-c",
                                 R"(mount --bind "$0" /etc/hosts && exec "$1")", hostsFile_.string(),
                                 VARNWICK_BENCH_PROGRAM},
        std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", pki_.caFile().string()},
                                                          {"SSL_CERT_DIR", std::nullopt}});
    if (!testing::waitForPort(controlPort)) {
      throw std::runtime_error("program on " + machine.name() + ": " + program->standardError());
    }
    return program;
  });
}

DistantRoad::~DistantRoad() {
  links_.share().run(stopRoles);
  links_.client().run(stopRoles);
  connecting_.reset();
  sharing_.reset();
  relay_.reset();
}

void DistantRoad::shareAndConnect(const std::string& serial) {
  const int port = links_.share().run([&] { return shareDevice(serial, token); });
  links_.client().run([&] { connectTo(port, token); });
}

DistantSsh::DistantSsh(const EmulatedLinks& links) {
  constexpr std::uint16_t sshPort = 2222;
  const std::string shareAddress = EmulatedLinks::shareAddress().to_string();
  folder_ = sshFolder(shareAddress + ":" + std::to_string(sshPort), "UseDNS no\n");
  links.share().run(
      [&] { server_ = std::make_unique<ProgramProcess>("/usr/sbin/sshd", sshdArguments(folder_)); });
  forwardPort_ = 5039;
  links.client().run([&] {
    // sshd's readiness, seen from the connecting machine.
    if (!becomesReachable({EmulatedLinks::shareAddress(), sshPort}))
      throw std::runtime_error("sshd: " + server_->standardError());
    client_ = std::make_unique<ProgramProcess>(
        "/usr/bin/ssh", sshForwardArguments(folder_, shareAddress, sshPort, forwardPort_));
    if (!testing::waitForPort(forwardPort_, 30s))
      throw std::runtime_error("ssh -L: " + client_->standardError());
  });
}

DistantSsh::~DistantSsh() {
  client_.reset();
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace varnwick::bench
