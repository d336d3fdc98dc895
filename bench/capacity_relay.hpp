// varnwick-relay as the capacity bench runs it: over TLS on a free loopback port with a
// certificate of the throwaway CA, a wide remote-port range and limits raised past the load,
// and its admin listener on another free port so that the bench can read its own counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::bench::capacity {

class CapacityRelay {
 public:
  // `agentIdleSeconds`: silent agents are pinged after half of it.
  CapacityRelay(const testing::IssuedCertificate& certificate, const std::filesystem::path& tokensFile,
                int agentIdleSeconds);
  CapacityRelay(const CapacityRelay&) = delete;
  CapacityRelay& operator=(const CapacityRelay&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  // The options that shape what is measured, as they were given (paths and ports left out).
  std::string shapingOptions() const;
  // The value of a series of the relay's /metrics, named as it is written there (labels and
  // all); throws when it is missing.
  double metric(const std::string& name) const;

 private:
  std::uint16_t port_ = 0;
  std::uint16_t adminPort_ = 0;
  std::vector<std::string> shaping_;
  std::unique_ptr<testing::ProgramProcess> process_;
};

}  // namespace varnwick::bench::capacity
