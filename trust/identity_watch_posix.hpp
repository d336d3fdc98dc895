// Identities of files and folders remembered for as long as the kernel reports no change to
// anything they were computed from, so that looking again costs one read of the notice queue and
// one stat instead of a stat of every certificate in a folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnwick::trust {

// The watches a computation of an identity depends on. It arms each one before it looks at what
// the watch covers, so that a change made after the look is always noticed.
class WatchList {
 public:
  explicit WatchList(int notices) : notices_(notices) {}

  // Watches a file, or a folder with each of its entries (links followed to what they name).
  void watch(const std::filesystem::path& path);
  // Watches every folder that a link passes through on its way to what it names.
  void watchLinkPath(const std::filesystem::path& link);

  // What was seen may change again unnoticed (a file still settling): not to be remembered.
  void lookAgain() { complete_ = false; }

  bool complete() const { return complete_; }
  const std::vector<int>& watches() const { return watches_; }

 private:
  int notices_;
  bool complete_ = true;
  std::vector<int> watches_;
  std::vector<std::filesystem::path> folders_;
};

class IdentityWatch {
 public:
  using Compute = std::string (*)(const std::filesystem::path&, WatchList&);

  // The one watch of the process; never destroyed, as detached tunnel threads may still ask.
  static IdentityWatch& instance();

  // What `compute` says of `path`: remembered from the last time while nothing it depends on has
  // changed and the path still leads to the same file, computed afresh otherwise. Without notice
  // from the kernel (no inotify, out of watches) it is computed every time.
  std::string identity(const std::filesystem::path& path, Compute compute);

 private:
  IdentityWatch();
  void takeNotice();

  struct Remembered {
    std::string identity;
    dev_t device;
    ino_t inode;
    std::vector<int> watches;
    bool current;
  };

  int notices_;
  std::mutex mutex_;
  std::unordered_map<std::string, Remembered> remembered_;
};

}  // namespace varnwick::trust
