// The three roads a byte can take to the device side: the relay and the program in both roles,
// an SSH local forward, and (measured directly) plain loopback. Each is set up here and torn
// down with its object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/byte_service.hpp"
#include "tests/support/emulated_device.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/relay_command_line.hpp"
#include "tests/support/tcp_forwarder.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::bench {

inline constexpr std::uint16_t adbServerPort = 5037;
inline constexpr std::uint16_t entryPort = 5038;
inline constexpr std::uint16_t controlPort = 8765;

using testing::builtRelayPort;

// True when something accepts connections on 127.0.0.1:port right now.
bool portInUse(std::uint16_t port);
// A port that nothing listens on at the moment of asking.
std::uint16_t freePort();

// What lies between each end and its server: the machine's trust anchors as a real desktop has
// them, and a long link played by a delaying forwarder.
struct RoadSetting {
  // Given to the program as SSL_CERT_DIR beside the bench's own CA file; unset when empty.
  std::optional<std::string> certDir;
  // Each direction's bytes between the program and the relay (between ssh and sshd) arrive this
  // much later; zero for plain loopback.
  std::chrono::milliseconds oneWayDelay{0};
  // The relay runs --plain behind HAProxy with the repository's configuration, which ends TLS.
  bool throughProxy = false;
  // The relay as an operator runs it: its token named and limited (limits far above what the
  // bench uses, so only their bookkeeping is measured) and its admin listener open.
  bool operatorSetting = false;
};

// HAProxy with the repository's configuration on 127.0.0.1:`bindPort`, ending TLS with
// `certificate` and sending every connection to the one relay at `relay` (ADDRESS:PORT), which
// must take its PROXY headers. Throws when it does not listen.
std::unique_ptr<testing::ProgramProcess> startProxy(const testing::TestPki& pki,
                                                    const testing::IssuedCertificate& certificate,
                                                    std::uint16_t bindPort, const std::string& relay);

// varnwick-relay on the built relay port and the program, trusting a throwaway CA.
class VarnwickRoad {
 public:
  explicit VarnwickRoad(const RoadSetting& setting = {});
  ~VarnwickRoad();
  VarnwickRoad(const VarnwickRoad&) = delete;
  VarnwickRoad& operator=(const VarnwickRoad&) = delete;

  // Shares `serial` (listed by the adb server) and connects to the remote port the relay gave
  // it; afterwards 5038 reaches whatever listens on 5037. Throws when a step fails.
  void shareAndConnect(const std::string& serial);

  pid_t programPid() const { return program_->pid(); }
  pid_t relayPid() const { return relay_->pid(); }
  // The relay's admin listener (/metrics, /status); 0 unless the setting is the operator's.
  std::uint16_t adminPort() const { return adminPort_; }
  std::size_t logLines() const;
  // TCP connections the program has opened to the relay over the long link so far (0 without one).
  int relayConnections() const;

 private:
  testing::TestPki pki_;
  testing::IssuedCertificate certificate_;
  std::unique_ptr<testing::ProgramProcess> relay_;
  std::unique_ptr<testing::TcpForwarder> link_;
  std::unique_ptr<testing::ProgramProcess> proxy_;
  std::unique_ptr<testing::ProgramProcess> program_;
  std::uint16_t adminPort_ = 0;
};

// Debian's OpenSSH server on a free loopback port with a throwaway host key, and `ssh -N -L`
// with a throwaway client key forwarding a free local port to 127.0.0.1:5037.
class SshForward {
 public:
  explicit SshForward(const RoadSetting& setting = {});
  ~SshForward();
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;

  std::uint16_t port() const { return forwardPort_; }
  pid_t clientPid() const { return client_->pid(); }
  // The listening server; each forward's session runs in its children.
  pid_t serverPid() const { return server_->pid(); }

 private:
  std::filesystem::path folder_;
  std::uint16_t forwardPort_ = 0;
  std::unique_ptr<testing::ProgramProcess> server_;
  std::unique_ptr<testing::TcpForwarder> link_;
  std::unique_ptr<testing::ProgramProcess> client_;
};

// A fresh folder with an ssh host key, a client key that the server authorises, and an
// sshd_config listening at `listenAt` (ADDRESS:PORT) with `moreConfig` lines; its owner removes it.
std::filesystem::path sshFolder(const std::string& listenAt, const std::string& moreConfig = "");
// sshd on that folder's configuration, in the foreground.
std::vector<std::string> sshdArguments(const std::filesystem::path& folder);
// `ssh -N -L FORWARD:127.0.0.1:5037` to sshd at `host`:`sshPort` with the folder's client key.
std::vector<std::string> sshForwardArguments(const std::filesystem::path& folder, const std::string& host,
                                             std::uint16_t sshPort, std::uint16_t forwardPort);

// Runs a program to its end with its standard output read through a pipe: how many bytes it
// printed, whether they were the emulated device's pattern, and how long it took.
struct PatternOutput {
  std::uint64_t bytes = 0;
  bool intact = false;
  double seconds = 0;
};
PatternOutput runForPattern(const std::vector<std::string>& argv);

// `adb ARGS...` run to its end, its output ignored; true when it ended with status 0.
bool runAdb(const std::vector<std::string>& arguments);

// Detaches the device, ends the adb server and stands the byte service on 5037 in its place: the
// program's device tunnels go on connecting there. Throws when the port cannot be taken over.
std::unique_ptr<ByteService> replaceAdbServer(testing::EmulatedDevice& device);

}  // namespace varnwick::bench
