#include "bench/road_paths.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bench/byte_service.hpp"
#include "bench/program_control.hpp"
#include "tests/support/http_client.hpp"

namespace varnwick::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ProgramProcess;

namespace {

const std::string token = "bench-token-of-the-road";

nlohmann::json status() { return nlohmann::json::parse(testing::httpGet(controlPort, "/api/status").body); }

}  // namespace

// Tries to connect, so only a listener that answers on IPv4 loopback counts as use.
bool portInUse(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

// Port 0 lets the kernel choose. The acceptor closes on return, so nothing holds the port from
// then on and the caller should bind it soon.
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

std::unique_ptr<testing::ProgramProcess> startProxy(const testing::TestPki& pki,
                                                    const testing::IssuedCertificate& certificate,
                                                    std::uint16_t bindPort, const std::string& relay) {
  // HAProxy takes the certificate and its key in one file; its three relay lines all name the
  // one relay, so every team lands there.
  const auto proxyCertificate = pki.folder() / "proxy.pem";
  std::ofstream(proxyCertificate) << certificate.certificatePem << certificate.keyPem;
  auto proxy = std::make_unique<ProgramProcess>(
      VARNWICK_BENCH_HAPROXY, std::vector<std::string>{"-db", "-f", VARNWICK_BENCH_PROXY_CONFIG},
      std::map<std::string, std::optional<std::string>>{
          {"VARNWICK_PROXY_BIND", "127.0.0.1:" + std::to_string(bindPort)},
          {"VARNWICK_PROXY_CERT", proxyCertificate.string()},
          {"VARNWICK_RELAY_1", relay},
          {"VARNWICK_RELAY_2", relay},
          {"VARNWICK_RELAY_3", relay}});
  if (!testing::waitForPort(bindPort)) throw std::runtime_error("haproxy: " + proxy->standardError());
  return proxy;
}

VarnwickRoad::VarnwickRoad(const RoadSetting& setting)
    : certificate_(pki_.issue({"localhost"}, {"127.0.0.1", "::1"})) {
  // Another program on the control port or the entry would get the bench's requests (and its
  // stops) and be measured in the program's place.
  for (const std::uint16_t port : {controlPort, entryPort}) {
    if (portInUse(port))
      throw std::runtime_error("port " + std::to_string(port) + " is taken by another program");
  }
  std::ofstream tokens(pki_.folder() / "tokens");
  tokens << token;
  if (setting.operatorSetting) tokens << " name=bench-team max-devices=1000 max-tunnels=100000 rate=100GB/s";
  tokens << "\n";
  tokens.close();
  // Over a long link or behind the proxy the program still reaches the relay at its built-in
  // port, where the link or the proxy now stands.
  const bool longLink = setting.oneWayDelay.count() > 0;
  const std::uint16_t relayPort = longLink || setting.throughProxy ? freePort() : builtRelayPort();
  // The limits are raised so that the scale runs measure the program, not the relay's quotas.
  const std::vector<std::string> limits{"--max-connections", "8192", "--max-per-address",       "0",
                                        "--max-per-token",   "8192", "--max-pending-per-token", "1024"};
  auto arguments =
      testing::relayCommandLine(relayPort, certificate_, pki_.folder() / "tokens", "42100-42109", limits);
  if (setting.throughProxy) {
    arguments = {"--plain", "--listen", "127.0.0.1:" + std::to_string(relayPort), "--tokens",
                 (pki_.folder() / "tokens").string(), "--ports", "42100-42109", "--threads", "2",
                 // The repository's configuration names each client to the relay in a PROXY header.
                 "--proxy-from", "127.0.0.1/32"};
    arguments.insert(arguments.end(), limits.begin(), limits.end());
  }
  if (setting.operatorSetting) {
    adminPort_ = freePort();
    arguments.insert(arguments.end(), {"--admin", "127.0.0.1:" + std::to_string(adminPort_)});
  }
  relay_ = std::make_unique<ProgramProcess>(VARNWICK_BENCH_RELAY, arguments);
  if (!testing::waitForPort(relayPort)) throw std::runtime_error("relay: " + relay_->standardError());
  if (setting.throughProxy) {
    proxy_ = startProxy(pki_, certificate_, builtRelayPort(), "127.0.0.1:" + std::to_string(relayPort));
  }
  if (longLink) {
    link_ = std::make_unique<testing::TcpForwarder>(
        builtRelayPort(), tcp::endpoint(asio::ip::address_v4::loopback(), relayPort), setting.oneWayDelay);
  }
  // A CA installed long ago, as on a real machine: a file written only just now is read again at
  // every connection until it has settled, which would be measured too.
  std::filesystem::last_write_time(pki_.caFile(),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // The anchors are only what the setting names: a folder inherited from the shell would be
  // measured too.
  program_ = std::make_unique<ProgramProcess>(
      VARNWICK_BENCH_PROGRAM, std::vector<std::string>{},
      std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", pki_.caFile().string()},
                                                        {"SSL_CERT_DIR", setting.certDir}});
  if (!testing::waitForPort(controlPort)) throw std::runtime_error("program: " + program_->standardError());
}

VarnwickRoad::~VarnwickRoad() {
  stopRoles();
  program_.reset();
  proxy_.reset();
  relay_.reset();
}

void VarnwickRoad::shareAndConnect(const std::string& serial) {
  connectTo(shareDevice(serial, token), token);
}

std::size_t VarnwickRoad::logLines() const { return status()["logs"].size(); }

// The link does the counting, so 0 without a long link says nothing about the relay.
int VarnwickRoad::relayConnections() const { return link_ ? link_->accepted() : 0; }

std::filesystem::path sshFolder(const std::string& listenAt, const std::string& moreConfig) {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnwick-ssh-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for ssh");
  std::filesystem::path folder = pattern;
  const auto hostKey = folder / "host_key";
  const auto clientKey = folder / "client_key";
  runToEnd("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey.string()});
  runToEnd("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", clientKey.string()});
  std::filesystem::copy_file(clientKey.string() + ".pub", folder / "authorized_keys");
  // sshd insists on its privilege-separation folder.
  std::filesystem::create_directories("/run/sshd");
  std::ofstream(folder / "sshd_config")
      << "ListenAddress " << listenAt << "\n"
      << "HostKey " << hostKey.string() << "\n"
      << "AuthorizedKeysFile " << (folder / "authorized_keys").string() << "\n"
      << "PidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
      << "AllowTcpForwarding yes\n"
      << moreConfig << "LogLevel ERROR\n";
  return folder;
}

std::vector<std::string> sshdArguments(const std::filesystem::path& folder) {
  return {"-D", "-e", "-f", (folder / "sshd_config").string()};
}

std::vector<std::string> sshForwardArguments(const std::filesystem::path& folder, const std::string& host,
                                             std::uint16_t sshPort, std::uint16_t forwardPort) {
  const char* user = getenv("USER");
  return {"-N",
          "-T",
          "-i",
          (folder / "client_key").string(),
          "-p",
          std::to_string(sshPort),
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "ExitOnForwardFailure=yes",
          "-o",
          "LogLevel=ERROR",
          "-L",
          std::to_string(forwardPort) + ":127.0.0.1:" + std::to_string(adbServerPort),
          std::string(user != nullptr ? user : "root") + "@" + host};
}

SshForward::SshForward(const RoadSetting& setting) {
  const std::uint16_t sshPort = freePort();
  folder_ = sshFolder("127.0.0.1:" + std::to_string(sshPort));
  server_ = std::make_unique<ProgramProcess>("/usr/sbin/sshd", sshdArguments(folder_));
  if (!testing::waitForPort(sshPort)) throw std::runtime_error("sshd: " + server_->standardError());
  std::uint16_t sshdSeen = sshPort;
  if (setting.oneWayDelay.count() > 0) {
    link_ = std::make_unique<testing::TcpForwarder>(
        0, tcp::endpoint(asio::ip::address_v4::loopback(), sshPort), setting.oneWayDelay);
    sshdSeen = link_->port();
  }
  forwardPort_ = freePort();
  client_ = std::make_unique<ProgramProcess>(
      "/usr/bin/ssh", sshForwardArguments(folder_, "127.0.0.1", sshdSeen, forwardPort_));
  if (!testing::waitForPort(forwardPort_)) throw std::runtime_error("ssh -L: " + client_->standardError());
}

// The folder goes last because both processes use keys in it. Removal errors are dropped, as a
// destructor must not throw.
SshForward::~SshForward() {
  client_.reset();
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

PatternOutput runForPattern(const std::vector<std::string>& argv) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> text = argv;
  std::vector<char*> args;
  args.reserve(text.size() + 1);
  for (auto& word : text) args.push_back(word.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(pipeEnds[1], 1);
    dup2(devNull, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  PatternOutput output;
  output.intact = true;
  std::vector<char> buffer(ioChunk);
  for (;;) {
    const ssize_t n = read(pipeEnds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The emulated device's pattern: 'a' to 'z', over and over.
    for (ssize_t i = 0; i < n && output.intact; ++i) {
      output.intact = buffer[i] == static_cast<char>('a' + (output.bytes + i) % 26);
    }
    output.bytes += n;
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  output.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  output.intact = output.intact && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

// Reports a timeout, a signal or a failing exit code as false instead of throwing, which lets
// replaceAdbServer carry on regardless.
bool runAdb(const std::vector<std::string>& arguments) {
  ProgramProcess adb("/usr/bin/adb", arguments);
  const auto exit = adb.waitForExit(std::chrono::seconds(30));
  return exit && WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0;
}

// Detaches the device, stops the adb server, waits for its port to fall free and only then takes
// the port. An SshForward leads to the same port and so reaches the byte service from then on.
std::unique_ptr<ByteService> replaceAdbServer(testing::EmulatedDevice& device) {
  using namespace std::chrono_literals;
  device.detach();
  // The result is ignored on purpose: what counts is whether the port falls free, which the next
  // step checks.
  runAdb({"kill-server"});
  if (!testing::eventually([] { return !portInUse(adbServerPort); }, 10s))
    throw std::runtime_error("adb server stays");
  std::unique_ptr<ByteService> service;
  testing::eventually(
      [&service] {
        // A failed attempt leaves service empty, so eventually() tries again until the 10 s are
        // over.
        try {
          service =
              std::make_unique<ByteService>(tcp::endpoint(asio::ip::address_v4::loopback(), adbServerPort));
        } catch (const std::exception&) {
        }
        return service != nullptr;
      },
      10s);
  if (!service) throw std::runtime_error("port 5037 could not be taken over");
  return service;
}

}  // namespace varnwick::bench
