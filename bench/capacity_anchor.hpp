// The anchor for the relay's handshake cost: HAProxy with the repository's configuration
// (relay-server/deploy/haproxy.cfg, TLS ending at the proxy), answering fresh TLS connections
// that each send one small request it answers itself (GET /healthz, denied with 404 there).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/capacity_tls.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/test_pki.hpp"

namespace varnwick::bench::capacity {

// HAProxy on a free loopback port with `certificate`, its relay lines all naming one
// `varnwick-relay --plain` behind it (so that its health checks pass, as deployed).
class ProxyAnchor {
 public:
  ProxyAnchor(const testing::TestPki& pki, const testing::IssuedCertificate& certificate,
              const std::filesystem::path& tokensFile);
  ~ProxyAnchor();
  ProxyAnchor(const ProxyAnchor&) = delete;
  ProxyAnchor& operator=(const ProxyAnchor&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return proxy_->pid(); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ProgramProcess> backend_;
  std::unique_ptr<testing::ProgramProcess> proxy_;
};

// The configuration refuses a client address with more than 300 new connections in 10 s (or 64
// open); the load keeps each source address at or below this many per 10 s.
inline constexpr int connectionsPerAddressPer10s = 250;

struct AnchorSetting {
  std::uint16_t port = 0;
  std::filesystem::path caFile;
  int clientThreads = 2;
  int workersPerThread = 4;
  int sourceAddresses = 200;  // 127.0.4.1 and on
  std::chrono::steady_clock::duration duration{};
  std::string groups;  // as LinkServer's
};

// Fresh TLS connections back to back for the setting's duration, each sending GET /healthz with
// Connection: close and reading the answer to its end: those answered 404 by the proxy itself, the
// failures (refused, or any other), and what the first one's TLS handshake settled on.
LoadResult proxyConnections(const AnchorSetting& setting);

}  // namespace varnwick::bench::capacity
