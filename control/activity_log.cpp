#include "control/activity_log.hpp"

#include <cstdio>

namespace varnwick::control {

std::string formatLogStamp(std::chrono::system_clock::time_point now) {
  constexpr long long utcPlus8 = 8 * 3600;
  constexpr long long secondsPerDay = 24 * 3600;
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  const long long timeOfDay = (seconds + utcPlus8) % secondsPerDay;
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld", timeOfDay / 3600, timeOfDay / 60 % 60,
                timeOfDay % 60);
  return std::string(stamp) + " 中国时间";
}

ActivityLog::ActivityLog(Clock clock) : clock_(std::move(clock)) {}

void ActivityLog::append(std::string_view message) {
  std::lock_guard lock(mutex_);
  std::string line = formatLogStamp(clock_());
  line += " | ";
  line += message;
  lines_.push_back(std::move(line));
  // Each call adds one line, so dropping one is enough to restore the limit.
  if (lines_.size() > maxLines) lines_.pop_front();
}

std::vector<std::string> ActivityLog::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace varnwick::control
