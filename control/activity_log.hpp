// The activity log the page shows: at most 300 stamped lines, appended from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace varnwick::control {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "{HH}:{MM}:{SS} 中国时间": the time of day at a fixed UTC+8, with no date and no daylight
// saving. A clock before the epoch reads as the epoch.
std::string formatLogStamp(std::chrono::system_clock::time_point now);

class ActivityLog {
 public:
  static constexpr std::size_t maxLines = 300;

  explicit ActivityLog(Clock clock);
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Adds "{stamp} | {message}". The clock is read under the lock so that lines stand in the
  // order they were appended and their stamps never go backwards on their own.
  void append(std::string_view message);
  std::vector<std::string> lines() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace varnwick::control
