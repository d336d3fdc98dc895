// Slows token guessers: an address (or IPv6 block) that sends `maxFailures` tokens that are not
// accepted within `lockFor` gets every upgrade refused (429) for `lockFor` from the last of them.
// The limits are generous on purpose: a team behind one NAT whose script retries a stale token
// every few seconds never reaches them, and a lock ends by itself a minute later; a guesser that
// tries a thousand tokens a second is held to a few dozen a minute. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

#include "relay-server/transport/client_address.hpp"

namespace varnwick::relay_server {

struct GuessLimits {
  std::size_t maxFailures = 30;  // 0: never lock
  std::chrono::milliseconds lockFor{60'000};
};

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GuessLimiter(GuessLimits limits, std::size_t maxAddresses = 16384)
      : limits_(limits), maxAddresses_(maxAddresses) {}
  GuessLimiter(const GuessLimiter&) = delete;
  GuessLimiter& operator=(const GuessLimiter&) = delete;

  bool locked(const ClientAddress& client, Clock::time_point now = Clock::now());
  // A token from `client` was not accepted; true when this failure locked the address.
  bool failed(const ClientAddress& client, Clock::time_point now = Clock::now());
  // Addresses locked at `now`, and locks begun since the start, for the metrics.
  std::size_t lockedNow(Clock::time_point now = Clock::now());
  std::size_t locksBegun();

 private:
  struct Failures {
    Clock::time_point first;  // of the failures counted
    std::size_t count = 0;
    Clock::time_point lockedUntil{};
  };
  // Forgets addresses whose failures and lock have run out; when every entry is live, the one
  // that failed least recently goes, so the table stays bounded under a flood from many addresses.
  void makeRoom(Clock::time_point now);

  const GuessLimits limits_;
  const std::size_t maxAddresses_;
  std::mutex mutex_;
  std::map<ClientAddress, Failures> addresses_;
  std::size_t locksBegun_ = 0;
};

}  // namespace varnwick::relay_server
