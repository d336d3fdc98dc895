// <wincrypt.h> defines names that OpenSSL uses too (X509_NAME among them), so it comes first and
// this file keeps to the few OpenSSL calls that need no such name.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <openssl/x509.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>

#include "trust/system_trust_anchors.hpp"

namespace varnwick::trust {

const char certDirSeparator = ';';

namespace {

constexpr auto settleTime = std::chrono::seconds(2);

std::string systemError(DWORD code) {
  return std::system_category().message(static_cast<int>(code)) + " (os error " + std::to_string(code) + ")";
}

// Usable as a trust anchor for a relay: valid at this moment, and its enhanced key usage either
// unrestricted or naming server authentication.
bool servesAsRelayAnchor(PCCERT_CONTEXT certificate) {
  if (CertVerifyTimeValidity(nullptr, certificate->pCertInfo) != 0) return false;
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size))
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  std::string buffer(size, '\0');
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
  // No identifiers with CRYPT_E_NOT_FOUND: good for every use; no identifiers otherwise: for none.
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD index = 0; index < usage->cUsageIdentifier; ++index) {
    if (std::string_view(usage->rgpszUsageIdentifier[index]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

// The current user's ROOT store tells when it changes through an event, so the anchors are read
// again only then, or when a certificate that was left out as not yet valid, or kept, may have
// crossed the edge of its validity. Where the store cannot give notice, every stamp differs and
// the anchors are read for every connection.
class RootStoreWatch {
 public:
  void stamp(std::string& into) {
    const std::lock_guard lock(mutex_);
    if (!armed_ && !arm()) {
      into += "root store unwatched " + std::to_string(++generation_);
      return;
    }
    if (WaitForSingleObject(changed_, 0) == WAIT_OBJECT_0 || fileTimeNow() >= nextValidityEdge_) {
      ++generation_;
      nextValidityEdge_ = ~0ULL;
      CertControlStore(store_, 0, CERT_STORE_CTRL_RESYNC, &changed_);
    }
    into += "root store " + std::to_string(generation_);
  }

  // A loading tells the earliest moment at which one of the store's certificates turns valid or expires.
  void validityEdge(unsigned long long edge) {
    const std::lock_guard lock(mutex_);
    nextValidityEdge_ = std::min(nextValidityEdge_, edge);
  }

  static unsigned long long fileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  }

 private:
  bool arm() {
    if (attempted_) return false;
    attempted_ = true;
    store_ = CertOpenSystemStoreW(0, L"ROOT");
    changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    armed_ = store_ != nullptr && changed_ != nullptr &&
             CertControlStore(store_, 0, CERT_STORE_CTRL_NOTIFY_CHANGE, &changed_);
    return armed_;
  }

  std::mutex mutex_;
  bool attempted_ = false;
  bool armed_ = false;
  HCERTSTORE store_ = nullptr;
  HANDLE changed_ = nullptr;
  unsigned long long generation_ = 0;
  unsigned long long nextValidityEdge_ = ~0ULL;
};

RootStoreWatch& rootStoreWatch() {
  static RootStoreWatch watch;
  return watch;
}

unsigned long long asNumber(const FILETIME& time) {
  return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

void stampSystemAnchors(std::string& stamp) { rootStoreWatch().stamp(stamp); }

void loadSystemAnchors(AnchorLoading& loading) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    loading.errors.push_back("ROOT certificate store: " + systemError(GetLastError()));
    return;
  }
  const unsigned long long now = RootStoreWatch::fileTimeNow();
  unsigned long long edge = ~0ULL;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    for (const auto& moment : {certificate->pCertInfo->NotBefore, certificate->pCertInfo->NotAfter}) {
      if (asNumber(moment) > now) edge = std::min(edge, asNumber(moment));
    }
    if (!servesAsRelayAnchor(certificate)) continue;
    const unsigned char* der = certificate->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (parsed == nullptr) {
      loading.errors.push_back("ROOT certificate store: a certificate that cannot be read");
      continue;
    }
    if (X509_STORE_add_cert(loading.store, parsed) == 1) ++loading.certificates;
    X509_free(parsed);
  }
  CertCloseStore(store, 0);
  rootStoreWatch().validityEdge(edge);
}

std::string fileIdentity(const std::filesystem::path& file) {
  // Folders open only with backup semantics; nobody is kept from writing or deleting meanwhile.
  const HANDLE handle = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(handle, &information);
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!known) return "error " + std::to_string(code);
  // As on every system, a file changed only just now is not trusted to be as it was read: its
  // write time may not yet tell the next change apart.
  static std::atomic<unsigned long> unsettledStamps{0};
  const auto age = RootStoreWatch::fileTimeNow() - asNumber(information.ftLastWriteTime);
  if (age < static_cast<unsigned long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(settleTime).count() / 100)) {
    return "unsettled " + std::to_string(++unsettledStamps);
  }
  return std::to_string(information.dwFileAttributes) + ' ' +
         std::to_string(information.dwVolumeSerialNumber) + ' ' + std::to_string(information.nFileIndexHigh) +
         ':' + std::to_string(information.nFileIndexLow) + ' ' + std::to_string(information.nFileSizeHigh) +
         ':' + std::to_string(information.nFileSizeLow) + ' ' +
         std::to_string(asNumber(information.ftLastWriteTime));
}

std::string folderIdentity(const std::filesystem::path& folder) {
  std::string identities = fileIdentity(folder);
  if (identities.starts_with("unsettled")) return identities;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string identity = fileIdentity(entry->path());
    if (identity.starts_with("unsettled")) return identity;
    identities += '\n' + entry->path().filename().string() + ' ' + identity;
  }
  if (error) identities += "\nerror " + std::to_string(error.value());
  return std::to_string(std::hash<std::string>{}(identities));
}

}  // namespace varnwick::trust
