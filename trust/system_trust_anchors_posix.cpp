#include <dirent.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "trust/identity_watch_posix.hpp"
#include "trust/system_trust_anchors.hpp"

namespace varnwick::trust {

const char certDirSeparator = ':';

// OpenSSL's own default places: the bundle file, and the folder only when the bundle held nothing.
void stampSystemAnchors(std::string& stamp) {
  stampFile(stamp, X509_get_default_cert_file());
  stampFolder(stamp, X509_get_default_cert_dir());
}

void loadSystemAnchors(AnchorLoading& loading) {
  if (loadPemFile(loading, X509_get_default_cert_file(), false) == 0)
    loadFolder(loading, X509_get_default_cert_dir());
}

namespace {

constexpr long settleSeconds = 2;
std::atomic<unsigned long> unsettledStamps{0};

// Whether the file changed so recently that another change may yet fall within the same tick.
bool unsettled(const struct stat& status) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - status.st_mtim.tv_sec < settleSeconds;
}

std::string oneOfAKind() { return "unsettled " + std::to_string(++unsettledStamps); }

// FNV-1a over the fields that tell one version of a file from another.
struct IdentityHash {
  std::uint64_t value = 14695981039346656037ull;

  void add(const void* data, std::size_t size) {
    for (const auto byte : std::span(static_cast<const unsigned char*>(data), size)) {
      value = (value ^ byte) * 1099511628211ull;
    }
  }
  void add(const struct stat& status) {
    for (const auto field : {std::uint64_t(status.st_mode), std::uint64_t(status.st_dev),
                             std::uint64_t(status.st_ino), std::uint64_t(status.st_size),
                             std::uint64_t(status.st_mtim.tv_sec), std::uint64_t(status.st_mtim.tv_nsec),
                             std::uint64_t(status.st_ctim.tv_sec), std::uint64_t(status.st_ctim.tv_nsec)}) {
      add(&field, sizeof field);
    }
  }
};

std::string computeFileIdentity(const std::filesystem::path& file, WatchList& watches) {
  watches.watch(file);
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return "error " + std::to_string(errno);
  // File times advance in ticks of a few milliseconds, so a file written again within the tick of
  // its last reading would keep its stamp: one changed only just now is never trusted to be as it
  // was read.
  if (unsettled(status)) return watches.lookAgain(), oneOfAKind();
  IdentityHash hash;
  hash.add(status);
  return std::to_string(hash.value);
}

std::string computeFolderIdentity(const std::filesystem::path& folder, WatchList& watches) {
  watches.watch(folder);
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return "error " + std::to_string(errno);
  DIR* entries = ::fdopendir(descriptor);
  if (entries == nullptr) {
    const int code = errno;
    ::close(descriptor);
    return "error " + std::to_string(code);
  }
  IdentityHash hash;
  struct stat status {};
  bool settled = ::fstat(descriptor, &status) == 0 && !unsettled(status);
  hash.add(status);
  // Every entry's name and what it leads to; read in the folder's own order, which stays the same
  // while the folder does.
  while (settled) {
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    hash.add(name.data(), name.size() + 1);
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) watches.watchLinkPath(folder / entry->d_name);
    if (::fstatat(descriptor, entry->d_name, &status, 0) == 0) {
      settled = !unsettled(status);
      hash.add(status);
    } else {
      const int code = errno;
      hash.add(&code, sizeof code);
    }
  }
  ::closedir(entries);
  if (!settled) return watches.lookAgain(), oneOfAKind();
  return std::to_string(hash.value);
}

}  // namespace

std::string fileIdentity(const std::filesystem::path& file) {
  return IdentityWatch::instance().identity(file, computeFileIdentity);
}

std::string folderIdentity(const std::filesystem::path& folder) {
  return IdentityWatch::instance().identity(folder, computeFolderIdentity);
}

}  // namespace varnwick::trust
