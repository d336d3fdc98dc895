#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "relay/system_trust_anchors.hpp"

namespace varnwick::relay {

const char certDirSeparator = ':';

namespace {

constexpr long settleSeconds = 2;
std::atomic<unsigned long> unsettledStamps{0};

}  // namespace

// OpenSSL's own default places: the bundle file, and the folder only when the bundle held nothing.
void stampSystemAnchors(std::string& stamp) {
  stampFile(stamp, X509_get_default_cert_file());
  stampFolder(stamp, X509_get_default_cert_dir());
}

void loadSystemAnchors(AnchorLoading& loading) {
  if (loadPemFile(loading, X509_get_default_cert_file(), false) == 0)
    loadFolder(loading, X509_get_default_cert_dir());
}

std::string fileIdentity(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return "error " + std::to_string(errno);
  // File times advance in ticks of a few milliseconds, so a file written again within the tick of
  // its last reading would keep its stamp. A file that changed only just now is never trusted to
  // be as it was read: its stamp is one of a kind until it has settled.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - status.st_mtim.tv_sec < settleSeconds)
    return "unsettled " + std::to_string(++unsettledStamps);
  return std::to_string(status.st_mode) + ' ' + std::to_string(status.st_dev) + ' ' +
         std::to_string(status.st_ino) + ' ' + std::to_string(status.st_size) + ' ' +
         std::to_string(status.st_mtim.tv_sec) + '.' + std::to_string(status.st_mtim.tv_nsec) + ' ' +
         std::to_string(status.st_ctim.tv_sec) + '.' + std::to_string(status.st_ctim.tv_nsec);
}

}  // namespace varnwick::relay
