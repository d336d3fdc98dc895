#include "relay-server/relay_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace varnwick::relay_server {

namespace {

bool isPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.:/#@+[]%").find(c) != std::string_view::npos;
}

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
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

std::string logValue(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && isPlain(c);
  if (plain) return std::string(value);
  std::string quoted = "\"";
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

void RefusalLog::write(const std::string& address, const Tally& tally) {
  logEvent("connection-refused",
           {{"address", address}, {"reason", tally.reason}, {"count", std::to_string(tally.count)}});
}

void RefusalLog::refused(const std::string& address, const std::string& reason, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  if (const auto found = addresses_.find(address); found != addresses_.end()) {
    ++found->second.count;
    found->second.reason = reason;
    return;
  }
  if (addresses_.size() >= maxAddresses_) {
    if (others_.count == 0) others_.since = now;
    ++others_.count;
    others_.reason = reason;
    return;
  }
  // Written while holding the lock, so that the lines of one address stay in order.
  write(address, Tally{now, 1, reason});
  addresses_.emplace(address, Tally{now, 0, reason});
}

void RefusalLog::flush(Clock::time_point now, bool all) {
  std::lock_guard guard(mutex_);
  for (auto entry = addresses_.begin(); entry != addresses_.end();) {
    Tally& tally = entry->second;
    if (!all && now - tally.since < interval_) {
      ++entry;
      continue;
    }
    if (tally.count == 0) {
      entry = addresses_.erase(entry);
      continue;
    }
    write(entry->first, tally);
    tally = Tally{now, 0, tally.reason};
    ++entry;
  }
  if (others_.count > 0 && (all || now - others_.since >= interval_)) {
    write("others", others_);
    others_ = Tally{};
  }
}

}  // namespace varnwick::relay_server
