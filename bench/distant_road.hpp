// The two roads of the distance bench across emulated links: varnwick-relay on the relay's
// machine with the program sharing on one machine and connecting on the other, and an SSH local
// forward from the connecting machine straight to the sharing one. Each is set up here and torn
// down with its object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "bench/emulated_links.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::bench {

// The relay on its machine under the host name the program was built for (which only the two
// programs resolve to the relay's address, in a hosts file of their own), and the program in
// share mode on the sharing machine and in connect mode on the connecting one.
class DistantRoad {
 public:
  explicit DistantRoad(const EmulatedLinks& links);
  ~DistantRoad();
  DistantRoad(const DistantRoad&) = delete;
  DistantRoad& operator=(const DistantRoad&) = delete;

  // Shares `serial` (listed by the sharing machine's adb server) and connects to the remote port
  // the relay gave; afterwards the connecting machine's 127.0.0.1:5038 reaches the sharing
  // machine's 127.0.0.1:5037. Throws when a step fails.
  void shareAndConnect(const std::string& serial);

 private:
  std::unique_ptr<testing::ProgramProcess> startProgram(const NetworkNamespace& machine) const;

  const EmulatedLinks& links_;
  testing::TestPki pki_;
  std::filesystem::path hostsFile_;
  std::unique_ptr<testing::ProgramProcess> relay_;
  std::unique_ptr<testing::ProgramProcess> sharing_;
  std::unique_ptr<testing::ProgramProcess> connecting_;
};

// sshd on the sharing machine and `ssh -N -L` on the connecting machine forwarding a local port
// there to the sharing machine's 127.0.0.1:5037.
class DistantSsh {
 public:
  explicit DistantSsh(const EmulatedLinks& links);
  ~DistantSsh();
  DistantSsh(const DistantSsh&) = delete;
  DistantSsh& operator=(const DistantSsh&) = delete;

  // The forward's port on the connecting machine's loopback.
  std::uint16_t port() const { return forwardPort_; }

 private:
  std::filesystem::path folder_;
  std::uint16_t forwardPort_ = 0;
  std::unique_ptr<testing::ProgramProcess> server_;
  std::unique_ptr<testing::ProgramProcess> client_;
};

}  // namespace varnwick::bench
