/*
 * Builds log lines and limits how many of them refusals can cause. logEvent puts a line together
 * from escaped values and writes it in one piece under a lock shared by the process. RefusalLog
 * writes the first refusal of a key at once through logEvent and tallies the repeats under its own
 * mutex. The tallies come out only when flush is called, so it has to be called regularly, and
 * once with `all` at the end.
 */
#include "relay-server/shared/relay_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace varnwick::relay_server {

namespace {

// Space, '=', quotes and backslash are left out, because bare they would blur where a field ends.
bool isPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.:/#@+[]%").find(c) != std::string_view::npos;
}

// A local static is made on first use, so logging also works while other globals are still being
// initialised.
std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string utcText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm parts{};
  // gmtime_r fills the caller's own struct; gmtime would share one between threads.
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

std::string logValue(std::string_view value) {
  // An empty value is not plain, so it appears as "" and not as a key with nothing after it.
  bool plain = !value.empty();
  for (char c : value) plain = plain && isPlain(c);
  if (plain) return std::string(value);
  std::string quoted = "\"";
  // Unsigned, so that byte 0xe9 becomes \xe9; as a negative char it would widen to more digits
  // than the buffer holds.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Control bytes would break the line; bytes outside ASCII are shown rather than trusted.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + '"';
}

// The event and the keys are written as they are; only values pass through logValue, so outside
// text belongs in a value.
void logEvent(std::string_view event, std::initializer_list<LogField> fields) {
  std::string line = "time=" + utcText(std::chrono::system_clock::now()) + " event=" + std::string(event);
  for (const auto& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    line += logValue(field.value);
  }
  line += '\n';
  std::lock_guard guard(outputLock());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

RefusalLog::RefusalLog(std::chrono::milliseconds interval, std::size_t maxAddresses)
    : interval_(interval), maxAddresses_(maxAddresses) {}

void RefusalLog::write(const Key& key, const std::string* peer, std::size_t count) {
  const std::string counted = std::to_string(count);
  // Status 0 marks a connection refused before HTTP, whose line has no status field.
  if (key.status == 0) {
    logEvent(key.event, {{"address", key.address}, {"reason", key.reason}, {"count", counted}});
  } else if (peer != nullptr) {
    logEvent(key.event, {{"peer", *peer},
                         {"status", std::to_string(key.status)},
                         {"reason", key.reason},
                         {"count", counted}});
  } else {
    logEvent(key.event, {{"address", key.address},
                         {"status", std::to_string(key.status)},
                         {"reason", key.reason},
                         {"count", counted}});
  }
}

void RefusalLog::refused(const std::string& address, const std::string& reason, Clock::time_point now) {
  count(Key{"connection-refused", address, reason}, nullptr, now);
}

void RefusalLog::upgradeRefused(const std::string& peer, const std::string& address, unsigned status,
                                const std::string& reason, Clock::time_point now) {
  count(Key{"upgrade-refused", address, reason, status}, &peer, now);
}

// Five quick refusals of one key write count=1 at once and leave 4 in the tally, which the next
// due flush writes as count=4. An ended interval goes on counting until flush sees it.
void RefusalLog::count(Key key, const std::string* peer, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  if (const auto found = addresses_.find(key); found != addresses_.end()) {
    ++found->second.count;
    return;
  }
  if (addresses_.size() >= maxAddresses_) {
    key.address = "others";
    // These keep one tally per event, reason and status. A count of 0 means the entry was just
    // created, so its interval starts now; even its first refusal waits for flush.
    auto& tally = others_[key];
    if (tally.count == 0) tally.since = now;
    ++tally.count;
    return;
  }
  // Written while holding the lock, so that the lines of one address stay in order.
  write(key, peer, 1);
  // Starts at 0 because the first refusal is already written.
  addresses_.emplace(std::move(key), Tally{now, 0});
}

void RefusalLog::flush(Clock::time_point now, bool all) {
  std::lock_guard guard(mutex_);
  for (auto entry = addresses_.begin(); entry != addresses_.end();) {
    Tally& tally = entry->second;
    if (!all && now - tally.since < interval_) {
      ++entry;
      continue;
    }
    // Nothing came since the last line, so the entry makes room for another address.
    if (tally.count == 0) {
      entry = addresses_.erase(entry);
      continue;
    }
    write(entry->first, nullptr, tally.count);
    // The entry stays for one more interval, so an address that keeps knocking gets summaries and
    // not a new first line.
    tally = Tally{now, 0};
    ++entry;
  }
  for (auto entry = others_.begin(); entry != others_.end();) {
    if (!all && now - entry->second.since < interval_) {
      ++entry;
      continue;
    }
    write(entry->first, nullptr, entry->second.count);
    entry = others_.erase(entry);
  }
}

}  // namespace varnwick::relay_server
