/*
 * Starts a relay process with raised limits on one free port and its admin listener on another,
 * then reads single figures from its metrics page over HTTP. The option words are kept as given,
 * so that a report can quote the ones the process really got. Failures come out as exceptions.
 */
#include "bench/capacity_relay.hpp"

#include <sstream>
#include <stdexcept>

#include "bench/road_paths.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/relay_command_line.hpp"

namespace varnwick::bench::capacity {

CapacityRelay::CapacityRelay(const testing::IssuedCertificate& certificate,
                             const std::filesystem::path& tokensFile, int agentIdleSeconds)
    : port_(freePort()), adminPort_(freePort()) {
  // Ten thousand agents of one token from one address: the per-address and per-token limits
  // are lifted, the total raised past the links and the churn together.
  shaping_ = {"--ports",
              "20000-39999",
              "--max-per-address",
              "0",
              "--max-connections",
              "30000",
              "--max-per-token",
              "30000",
              "--max-pending-per-token",
              "1024",
              "--agent-idle",
              std::to_string(agentIdleSeconds)};
  auto extra = shaping_;
  // Drops the leading --ports and its range, because relayCommandLine receives the range as an
  // argument of its own (shaping_[1]). The pair must therefore stay first in shaping_.
  extra.erase(extra.begin(), extra.begin() + 2);
  extra.insert(extra.end(), {"--admin", "127.0.0.1:" + std::to_string(adminPort_)});
  process_ = std::make_unique<testing::ProgramProcess>(
      VARNWICK_BENCH_RELAY, testing::relayCommandLine(port_, certificate, tokensFile, shaping_[1], extra));
  if (!testing::relayStarted(*process_)) throw std::runtime_error("relay: " + process_->standardError());
}

std::string CapacityRelay::shapingOptions() const {
  std::string text = "--threads 2";
  for (const auto& word : shaping_) text += " " + word;
  return text;
}

double CapacityRelay::metric(const std::string& name) const {
  const auto answer = testing::httpGet(adminPort_, "/metrics");
  if (answer.status != 200) throw std::runtime_error("relay /metrics: HTTP " + std::to_string(answer.status));
  std::istringstream lines(answer.body);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the whole series name match: asking for "a" finds "a 12" and gives 12,
    // but passes over "a_total 5".
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  throw std::runtime_error("relay /metrics has no " + name);
}

}  // namespace varnwick::bench::capacity
