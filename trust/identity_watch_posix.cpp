#include "trust/identity_watch_posix.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

namespace varnwick::trust {

namespace fs = std::filesystem;

namespace {

// Everything that changes what a file holds or which files a folder lists; reading is not a change.
constexpr std::uint32_t changes = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                  IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;
// As the kernel itself gives up on a chain of links.
constexpr int linkHops = 40;

// A file system served by another machine, or a host's folder shared into a virtual machine,
// changes without this kernel being told: what lies there is looked at every time instead.
bool changesUnnoticed(const fs::path& path) {
  struct statfs system {};
  if (::statfs(path.c_str(), &system) != 0) return true;
  switch (static_cast<std::uint32_t>(system.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

void WatchList::watch(const fs::path& path) {
  const int watch =
      notices_ < 0 || changesUnnoticed(path) ? -1 : ::inotify_add_watch(notices_, path.c_str(), changes);
  if (watch < 0) {
    complete_ = false;
    return;
  }
  if (std::find(watches_.begin(), watches_.end(), watch) == watches_.end()) watches_.push_back(watch);
}

void WatchList::watchLinkPath(const fs::path& link) {
  fs::path step = link;
  for (int hop = 0; hop < linkHops; ++hop) {
    std::array<char, PATH_MAX> target{};
    const auto length = ::readlink(step.c_str(), target.data(), target.size() - 1);
    // The end of the chain, or a link that leads nowhere: its folder still tells when that changes.
    if (length < 0) return;
    step = step.parent_path() / fs::path(std::string(target.data(), static_cast<std::size_t>(length)));
    const auto folder = step.parent_path();
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
      folders_.push_back(folder);
      watch(folder);
    }
  }
}

IdentityWatch& IdentityWatch::instance() {
  static IdentityWatch& watch = *new IdentityWatch;
  return watch;
}

IdentityWatch::IdentityWatch() : notices_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void IdentityWatch::takeNotice() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const auto length = ::read(notices_, buffer.data(), buffer.size());
    if (length <= 0) return;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += sizeof(inotify_event) + notice->len;
      // A full queue lost notices: nothing remembered can be trusted.
      const bool lost = (notice->mask & IN_Q_OVERFLOW) != 0;
      for (auto& [path, remembered] : remembered_) {
        const auto& watches = remembered.watches;
        if (lost || std::find(watches.begin(), watches.end(), notice->wd) != watches.end())
          remembered.current = false;
      }
    }
  }
}

std::string IdentityWatch::identity(const fs::path& path, Compute compute) {
  struct stat status {};
  if (notices_ < 0 || ::stat(path.c_str(), &status) != 0) {
    WatchList unwatched(-1);
    return compute(path, unwatched);
  }

  const std::lock_guard lock(mutex_);
  takeNotice();
  const auto found = remembered_.find(path.string());
  if (found != remembered_.end() && found->second.current && found->second.device == status.st_dev &&
      found->second.inode == status.st_ino) {
    return found->second.identity;
  }
  WatchList watches(notices_);
  std::string identity = compute(path, watches);
  if (!watches.complete()) {
    remembered_.erase(path.string());
    return identity;
  }
  remembered_.insert_or_assign(path.string(),
                               Remembered{identity, status.st_dev, status.st_ino, watches.watches(), true});
  return identity;
}

}  // namespace varnwick::trust
