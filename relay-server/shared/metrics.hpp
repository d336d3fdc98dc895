// The relay's counters for its admin listener: connections refused and tunnels opened and
// ended (by reason), bytes of ended tunnels, reloads and the time a tunnel waits for its
// device, in all and per token name. Written on events (a connection, never a read) and read
// by a scrape; bytes of open tunnels are read from their records at the scrape itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "relay-server/protocol/refusal.hpp"
#include "relay-server/tokens/guess_limiter.hpp"
#include "relay-server/tokens/token_accounts.hpp"

namespace varnwick::relay_server {

class RelayMetrics {
 public:
  // `series` empty when the refusal came before a token was known.
  void refused(Refusal refusal, const std::string& series = {});
  void reloaded(bool succeeded);
  void tunnelOpened(const std::string& series);
  void tunnelJoined(std::chrono::steady_clock::duration waited);
  // Takes the tunnel out of its token's listing and counts its bytes as carried, at once for
  // any scrape: it was counted through its record while it was open.
  void tunnelEnded(const std::string& series, std::string_view reason, std::uint64_t toDevice,
                   std::uint64_t toClient, std::optional<TokenAccount::Listing<TunnelRecord>>& listing);

  // Addresses locked for wrong tokens are read from `guesses` at each scrape.
  void watchGuesses(GuessLimiter* guesses) { guesses_ = guesses; }
  // A connection still in its handshake was closed to make room for a newer one.
  void evicted() {
    std::lock_guard guard(mutex_);
    ++evicted_;
  }

  // The Prometheus text exposition of all counters and of what `accounts` have open now.
  std::string render(const TokenAccounts& accounts);

 private:
  struct Series {
    std::uint64_t opened = 0;
    std::uint64_t toDevice = 0;  // of ended tunnels
    std::uint64_t toClient = 0;
    std::map<std::string, std::uint64_t, std::less<>> ended;
    std::map<std::string, std::uint64_t, std::less<>> refused;
  };
  static constexpr std::array<double, 12> joinBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

  std::mutex mutex_;
  Series all_;
  std::map<std::string, Series, std::less<>> series_;
  GuessLimiter* guesses_ = nullptr;
  std::uint64_t evicted_ = 0;
  std::uint64_t reloads_ = 0;
  std::uint64_t failedReloads_ = 0;
  std::array<std::uint64_t, joinBuckets.size()> joinCounts_{};
  std::uint64_t joinTotal_ = 0;
  double joinSum_ = 0;
};

}  // namespace varnwick::relay_server
