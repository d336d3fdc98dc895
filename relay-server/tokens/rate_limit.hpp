// A bandwidth cap shared by every tunnel of one token, whatever thread serves them: a token
// bucket that a tunnel asks before each read how much it may take, and tells afterwards how
// much it took. A tunnel that may take nothing waits and reads later, so the sender is held back
// by TCP as with any slow reader; no byte is ever dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace varnwick::relay_server {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no cap. Tunnels that are open see a change at their next read.
  void setRate(std::uint64_t bytesPerSecond);
  // The one question asked per read while there is no cap: a relaxed load.
  bool limited() const { return rate_.load(std::memory_order_relaxed) != 0; }

  struct Allowance {
    std::size_t bytes = 0;   // may be read now (0: wait first)
    Clock::duration wait{};  // with 0 bytes: how long
  };
  // How much of `wanted` may be read now.
  Allowance allowance(std::size_t wanted, Clock::time_point now = Clock::now());
  // What a read took; several tunnels may take an allowance at once, so the bucket may go into
  // debt, which the next allowances pay back: over time the rate holds exactly.
  void spend(std::size_t bytes);

  // The longest wait handed out, so that a raised cap reaches waiting tunnels soon.
  static constexpr Clock::duration longestWait = std::chrono::milliseconds(100);

 private:
  void refill(Clock::time_point now, std::uint64_t rate);

  std::atomic<std::uint64_t> rate_ = 0;
  std::mutex mutex_;
  double available_ = 0;
  Clock::time_point refilled_{};
};

}  // namespace varnwick::relay_server
