/*
 * Locks out client addresses that fail too often within a time window. failed() counts failures
 * per address and sets the end of a lock, which locked() compares with the current time, so locks
 * expire without any timer. One mutex guards the table and the counter, and a maxFailures of 0
 * turns the limiting off.
 */
#include "relay-server/tokens/guess_limiter.hpp"

#include <algorithm>

namespace varnwick::relay_server {

bool GuessLimiter::locked(const ClientAddress& client, Clock::time_point now) {
  if (limits_.maxFailures == 0) return false;
  std::lock_guard guard(mutex_);
  const auto found = addresses_.find(client);
  return found != addresses_.end() && now < found->second.lockedUntil;
}

bool GuessLimiter::failed(const ClientAddress& client, Clock::time_point now) {
  if (limits_.maxFailures == 0) return false;
  std::lock_guard guard(mutex_);
  auto found = addresses_.find(client);
  if (found == addresses_.end()) {
    if (addresses_.size() >= maxAddresses_) makeRoom(now);
    found = addresses_.emplace(client, Failures{now, 0, {}}).first;
  }
  Failures& failures = found->second;
  // The window runs from its first failure; once it is over the count restarts, but a lock still
  // running is kept.
  if (now - failures.first >= limits_.lockFor) failures = Failures{now, 0, failures.lockedUntil};
  ++failures.count;
  if (failures.count < limits_.maxFailures) return false;
  // With a limit of 3, the third failure returns true; three more during the lock extend it and
  // return false.
  const bool fresh = now >= failures.lockedUntil;
  failures.lockedUntil = now + limits_.lockFor;
  failures = Failures{now, 0, failures.lockedUntil};
  if (fresh) ++locksBegun_;
  return fresh;
}

// Called with mutex_ held. Expired entries go first; if none has expired, the one whose window
// start or lock end, whichever is later, lies earliest.
void GuessLimiter::makeRoom(Clock::time_point now) {
  std::erase_if(addresses_, [&](const auto& entry) {
    return now - entry.second.first >= limits_.lockFor && now >= entry.second.lockedUntil;
  });
  if (addresses_.size() < maxAddresses_) return;
  const auto oldest =
      std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
        return std::max(a.second.first, a.second.lockedUntil) <
               std::max(b.second.first, b.second.lockedUntil);
      });
  addresses_.erase(oldest);
}

std::size_t GuessLimiter::lockedNow(Clock::time_point now) {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(
      std::count_if(addresses_.begin(), addresses_.end(),
                    [now](const auto& entry) { return now < entry.second.lockedUntil; }));
}

std::size_t GuessLimiter::locksBegun() {
  std::lock_guard guard(mutex_);
  return locksBegun_;
}

}  // namespace varnwick::relay_server
