// The state the whole process shares: both roles' running flags, current runs and status texts,
// the local device list and the activity log. Eight independently locked parts; copying a
// ControlState copies the references, so every holder sees the same data.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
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

// One run of a role, made by its start and ended by its stop. The threads a start begins hold
// that start's run and end with it: a later start makes a run of its own, so it never keeps an
// earlier start's threads going, whatever the running flag says by then. Any thread may use it.
class RoleRun {
 public:
  // Keeps a watcher registered; dropping it unregisters it, waiting for a call under way. It must
  // not outlive its run.
  class Watch {
   public:
    Watch(RoleRun& run, std::uint64_t id) : run_(run), id_(id) {}
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    RoleRun& run_;
    std::uint64_t id_;
  };

  RoleRun() = default;
  RoleRun(const RoleRun&) = delete;
  RoleRun& operator=(const RoleRun&) = delete;

  bool isOpen() const { return open_.load(); }
  // Ends the run, once; every watcher still registered is called on this thread.
  void end();
  // Calls `onEnd` when the run ends, or at once when it has ended already, unless the watch is
  // dropped first. `onEnd` runs under the run's lock, so that a watcher is never called after its
  // watch is gone: it only signals (stops an event loop, say), and takes no lock of ControlState.
  [[nodiscard]] std::unique_ptr<Watch> watch(std::function<void()> onEnd);

 private:
  std::atomic<bool> open_{true};
  std::mutex mutex_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

class ControlState {
 public:
  explicit ControlState(Clock clock = &std::chrono::system_clock::now);

  // Both stamp the caller's text and append it as one line.
  void appendLog(const std::string& message) const;
  void appendLog(const char* message) const;

  void setStatusText(Role role, std::string text) const;
  std::string statusText(Role role) const;

  // Returns the previous value; the flags publish nothing but themselves.
  bool setRunning(Role role, bool running) const;
  bool isRunning(Role role) const;

  // The role's current run. The start makes a new one, ending one still kept from before, and
  // hands it to the threads it begins; the stop ends it. Neither holds this part's lock while
  // the run ends.
  std::shared_ptr<RoleRun> beginRun(Role role) const;
  void endRun(Role role) const;

  DeviceList& devices() const { return *devices_; }
  std::vector<std::string> logLines() const { return log_->lines(); }

 private:
  struct SharedText {
    std::mutex mutex;
    std::string text;
  };
  struct CurrentRun {
    std::mutex mutex;
    std::shared_ptr<RoleRun> run;
  };
  SharedText& textOf(Role role) const;
  std::atomic<bool>& flagOf(Role role) const;
  CurrentRun& runOf(Role role) const;

  std::shared_ptr<std::atomic<bool>> serverRunning_;
  std::shared_ptr<std::atomic<bool>> clientRunning_;
  std::shared_ptr<CurrentRun> serverRun_;
  std::shared_ptr<CurrentRun> clientRun_;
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
