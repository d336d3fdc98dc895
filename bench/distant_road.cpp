#include "bench/distant_road.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "bench/program_control.hpp"
#include "bench/road_paths.hpp"
#include "tests/support/http_client.hpp"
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

void stopRoles() {
  try {
    postControl("/api/stop-server");
    postControl("/api/stop-client");
  } catch (const std::exception&) {
    // The program is stopped by its process object either way.
  }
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
                                 "mount --bind \"$0\" /etc/hosts && exec \"$1\"", hostsFile_.string(),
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
  const auto port = links_.share().run([&] {
    nlohmann::json devices;
    const bool listed = testing::eventually(
        [&] {
          devices = postControl("/api/refresh-devices")["devices"];
          for (const auto& entry : devices) {
            if (entry["serial"] == serial) return true;
          }
          return false;
        },
        20s);
    if (!listed) throw std::runtime_error("the sharing machine's adb server never listed " + serial);
    const auto shared = postControl("/api/start-server", {{"token", token}, {"selected", {serial}}});
    if (shared["serverRunning"] != true)
      throw std::runtime_error("share mode did not start: " + shared.dump());
    std::optional<std::string> remote;
    testing::eventually([&] { return (remote = loggedAfter(serial + ": 远程端口 ")).has_value(); }, 20s);
    if (!remote) throw std::runtime_error("the relay gave the sharing machine no remote port");
    return std::stoi(*remote);
  });
  links_.client().run([&] {
    const auto connected = postControl("/api/start-client", {{"token", token}, {"port", port}});
    if (connected["clientRunning"] != true) {
      throw std::runtime_error("connect mode did not start: " + connected.dump());
    }
  });
}

DistantSsh::DistantSsh(const EmulatedLinks& links) {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnwick-ssh-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for ssh");
  folder_ = pattern;
  const auto hostKey = folder_ / "host_key";
  const auto clientKey = folder_ / "client_key";
  runToEnd("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey.string()});
  runToEnd("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", clientKey.string()});
  std::filesystem::copy_file(clientKey.string() + ".pub", folder_ / "authorized_keys");
  std::filesystem::create_directories("/run/sshd");

  constexpr std::uint16_t sshPort = 2222;
  const std::string shareAddress = EmulatedLinks::shareAddress().to_string();
  std::ofstream(folder_ / "sshd_config")
      << "ListenAddress " << shareAddress << ":" << sshPort << "\n"
      << "HostKey " << hostKey.string() << "\n"
      << "AuthorizedKeysFile " << (folder_ / "authorized_keys").string() << "\n"
      << "PidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
      << "AllowTcpForwarding yes\nUseDNS no\nLogLevel ERROR\n";
  links.share().run([&] {
    server_ = std::make_unique<ProgramProcess>(
        "/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", (folder_ / "sshd_config").string()});
  });
  forwardPort_ = 5039;
  links.client().run([&] {
    // sshd's readiness, seen from the connecting machine.
    if (!becomesReachable({EmulatedLinks::shareAddress(), sshPort}))
      throw std::runtime_error("sshd: " + server_->standardError());
    const char* user = getenv("USER");
    client_ = std::make_unique<ProgramProcess>(
        "/usr/bin/ssh",
        std::vector<std::string>{"-N", "-T", "-i", clientKey.string(), "-p", std::to_string(sshPort), "-o",
                                 "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                 "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-o",
                                 "LogLevel=ERROR", "-L",
                                 std::to_string(forwardPort_) + ":127.0.0.1:" + std::to_string(adbServerPort),
                                 std::string(user != nullptr ? user : "root") + "@" + shareAddress});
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
