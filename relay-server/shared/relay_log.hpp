// One structured line per event on standard error, in logfmt: time, event, then key=value
// fields. Values that come from the network are escaped, so a peer cannot forge a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/coroutine.hpp"

namespace varnwick::relay_server {

struct LogField {
  std::string_view key;
  std::string value;
};

// Writes one whole line; safe to call from any thread. Never pass a token as a value.
void logEvent(std::string_view event, std::initializer_list<LogField> fields = {});

// The completion of a task spawned on a worker: a failure that escaped it becomes an
// "internal-error" line naming `what`.
inline auto logFailure(const char* what) {
  return reportFailure([what](const std::string& text) {
    logEvent("internal-error", {{"in", what}, {"error", text}});
  });
}

// A moment as lines and the status view write it: UTC, to the millisecond ("...T09:14:10.004Z").
std::string utcText(std::chrono::system_clock::time_point when);

// The value as it appears in a line: bare when it is plain, quoted and escaped otherwise.
std::string logValue(std::string_view value);

// Refusal lines that a flood cannot multiply: "connection-refused" (before any HTTP) and
// "upgrade-refused" (an HTTP answer). The first refusal of an address for a reason is written at
// once (count=1); the further ones within `interval` are counted and written as one line when the
// interval ends, so an address costs at most one line per reason and interval however fast it
// knocks. At most `maxAddresses` address and reason pairs are followed; refusals of any others
// are counted together under address=others. Safe to use from any thread.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::chrono::milliseconds interval, std::size_t maxAddresses = 1024);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // A connection refused before it said anything.
  void refused(const std::string& address, const std::string& reason, Clock::time_point now = Clock::now());
  // An upgrade refused with an HTTP status; the first line of an interval names the connection
  // (`peer`), the summaries its `address`.
  void upgradeRefused(const std::string& peer, const std::string& address, unsigned status,
                      const std::string& reason, Clock::time_point now = Clock::now());
  // Writes the counts of intervals that have ended by `now`, and forgets addresses that were
  // quiet for a whole interval; with `all`, writes every count left (at the end).
  void flush(Clock::time_point now = Clock::now(), bool all = false);

 private:
  struct Key {
    const char* event;
    std::string address;
    std::string reason;
    unsigned status = 0;  // upgrades only
    auto operator<=>(const Key& other) const {
      if (const auto order = std::string_view(event) <=> std::string_view(other.event); order != 0)
        return order;
      return std::tie(address, reason, status) <=> std::tie(other.address, other.reason, other.status);
    }
  };
  struct Tally {
    Clock::time_point since;
    std::size_t count = 0;  // refusals not written yet
  };
  void count(Key key, const std::string* peer, Clock::time_point now);
  static void write(const Key& key, const std::string* peer, std::size_t count);

  const std::chrono::milliseconds interval_;
  const std::size_t maxAddresses_;
  std::mutex mutex_;
  std::map<Key, Tally> addresses_;
  std::map<Key, Tally> others_;
};

}  // namespace varnwick::relay_server
