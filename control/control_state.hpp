// The state the whole process shares: both roles' running flags and status texts, the local
// device list and the activity log. Six independently locked parts; copying a ControlState
// copies the references, so every holder sees the same data.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "control/activity_log.hpp"
#include "control/device_entry.hpp"

namespace varnwick::control {

// Share mode is the server role on the page, connect mode the client role.
enum class Role { share, connect };

class DeviceList {
 public:
  std::vector<DeviceEntry> copy() const;
  void replace(std::vector<DeviceEntry> entries);
  // Every entry's `selected` becomes whether its serial is in the set.
  void markSelection(const std::set<std::string>& serials);

 private:
  mutable std::mutex mutex_;
  std::vector<DeviceEntry> entries_;
};

class ControlState {
 public:
  explicit ControlState(Clock clock = &std::chrono::system_clock::now);

  // The caller's text is taken over, or a fixed text copied; both stamp and append one line.
  void appendLog(std::string message) const;
  void appendLog(const char* message) const;

  void setStatusText(Role role, std::string text) const;
  std::string statusText(Role role) const;

  // Returns the previous value; the flags publish nothing but themselves.
  bool setRunning(Role role, bool running) const;
  bool isRunning(Role role) const;

  DeviceList& devices() const { return *devices_; }
  std::vector<std::string> logLines() const { return log_->lines(); }

 private:
  struct SharedText {
    std::mutex mutex;
    std::string text;
  };
  SharedText& textOf(Role role) const;
  std::atomic<bool>& flagOf(Role role) const;

  std::shared_ptr<std::atomic<bool>> serverRunning_;
  std::shared_ptr<std::atomic<bool>> clientRunning_;
  std::shared_ptr<DeviceList> devices_;
  std::shared_ptr<SharedText> serverStatusText_;
  std::shared_ptr<SharedText> clientStatusText_;
  std::shared_ptr<ActivityLog> log_;
};

// True when the text begins with the UTF-8 bytes of 错误; the page shows such texts as errors.
bool isErrorText(std::string_view text);

// The eleven-key status document the page renders, compact, keys in ascending byte order,
// non-ASCII written as UTF-8. Each part is read under its own lock, one after the other.
std::string buildStatusDocument(const ControlState& state);

}  // namespace varnwick::control
