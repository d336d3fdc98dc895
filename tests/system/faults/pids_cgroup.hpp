// A pids cgroup of its own for one process, to make the system refuse it new threads and
// processes. Needs a writable pids controller (cgroup v1 at /sys/fs/cgroup/pids, or v2 with
// pids enabled for the children of /sys/fs/cgroup), as root has on a plain machine.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error_text.hpp"

namespace varnwick::faults {

class PidsCgroup {
 public:
  // A new, empty group; the error says why none can be made here.
  static Result<std::unique_ptr<PidsCgroup>> create();
  // Moves its processes back to where the group was made and removes it.
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // Moves the process with all its threads into the group.
  Result<void> add(pid_t pid);
  // At most `tasks` threads and processes in the group; "max" lifts the limit.
  Result<void> limit(const std::string& tasks);
  Result<void> limit(int tasks) { return limit(std::to_string(tasks)); }
  // Threads and processes in the group now.
  int current() const;

 private:
  PidsCgroup(std::filesystem::path parent, std::filesystem::path folder);
  std::filesystem::path parent_;
  std::filesystem::path folder_;
};

}  // namespace varnwick::faults
