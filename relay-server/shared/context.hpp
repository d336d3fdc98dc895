// What every connection of the relay shares: its limits, the accepted tokens, the device
// registry and the connection counts.
#pragma once

#include <chrono>
#include <cstddef>

#include "relay-server/shared/connection_limiter.hpp"
#include "relay-server/shared/device_registry.hpp"
#include "relay-server/shared/metrics.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "relay-server/tokens/guess_limiter.hpp"
#include "relay-server/tokens/token_accounts.hpp"
#include "relay-server/tokens/token_list.hpp"

namespace varnwick::relay_server {

struct RelayLimits {
  ConnectionLimits connections;
  std::size_t maxPendingPerToken = 32;
  // The largest binary message a tunnel carries; the client's own sends are at most 16 KiB.
  std::size_t maxMessageBytes = 1024 * 1024;
  // From accepting a connection to its upgrade, and from an agent's upgrade to its register.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // How long an adb-client connection waits for its device to answer the tunnel-open.
  std::chrono::milliseconds tunnelTimeout{15'000};
  // An agent connection silent for half of this is pinged, and dropped when silent for all of it.
  std::chrono::milliseconds agentIdleTimeout{30'000};
  // Addresses that send too many tokens that are not accepted are refused for a while.
  GuessLimits guesses;
};

struct RelayContext {
  const RelayLimits& limits;
  const TokenList& tokens;
  DeviceRegistry& registry;
  ConnectionLimiter& limiter;
  TokenAccounts& accounts;
  RelayMetrics& metrics;
  RefusalLog& refusals;
  GuessLimiter& guesses;
};

// The largest text message an agent connection may send (its register).
inline constexpr std::size_t maxControlMessageBytes = 4096;

}  // namespace varnwick::relay_server
