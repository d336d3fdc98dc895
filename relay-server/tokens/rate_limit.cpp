#include "relay-server/tokens/rate_limit.hpp"

#include <algorithm>

namespace varnwick::relay_server {

namespace {

// A tunnel reads at least this much at a time while capped (unless the cap is below it per
// second), so that a cap costs a timer per few reads rather than a read per few bytes.
constexpr double leastRead = 16 * 1024;

// The bucket holds at most a twentieth of a second's bytes: short bursts pass, and a transfer
// measured over a second or more stays within a few percent of the cap.
double capacity(std::uint64_t rate) { return std::max(leastRead, static_cast<double>(rate) / 20); }

}  // namespace

void RateLimit::setRate(std::uint64_t bytesPerSecond) {
  std::lock_guard guard(mutex_);
  if (rate_.load(std::memory_order_relaxed) == 0) {
    available_ = capacity(bytesPerSecond);
    refilled_ = Clock::now();
  }
  rate_.store(bytesPerSecond, std::memory_order_relaxed);
}

void RateLimit::refill(Clock::time_point now, std::uint64_t rate) {
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  if (elapsed > 0) available_ = std::min(capacity(rate), available_ + elapsed * static_cast<double>(rate));
  refilled_ = std::max(refilled_, now);
}

RateLimit::Allowance RateLimit::allowance(std::size_t wanted, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return {wanted, {}};
  refill(now, rate);
  const double least = std::min(leastRead, capacity(rate));
  if (available_ >= least || available_ >= static_cast<double>(wanted)) {
    return {std::min(wanted, static_cast<std::size_t>(available_)), {}};
  }
  const auto missing = std::chrono::duration<double>((least - available_) / static_cast<double>(rate));
  const auto wait = std::chrono::duration_cast<Clock::duration>(missing) + std::chrono::microseconds(100);
  return {0, std::min(wait, longestWait)};
}

void RateLimit::spend(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard guard(mutex_);
  available_ -= static_cast<double>(bytes);
}

}  // namespace varnwick::relay_server
