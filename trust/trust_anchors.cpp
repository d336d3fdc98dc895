#include "trust/trust_anchors.hpp"

#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/system_trust_anchors.hpp"
#include "trust/trust_anchor_files.hpp"

namespace varnwick::trust {

namespace {

struct StoreRelease {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePointer = std::unique_ptr<X509_STORE, StoreRelease>;

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::vector<std::string> splitFolders(std::string_view list) {
  std::vector<std::string> folders;
  while (!list.empty()) {
    const auto separator = list.find(certDirSeparator);
    const std::string_view folder = list.substr(0, separator);
    if (!folder.empty()) folders.emplace_back(folder);
    if (separator == std::string_view::npos) break;
    list.remove_prefix(separator + 1);
  }
  return folders;
}

// Where the anchors are read from this time: the variables when either is set, else the system.
struct AnchorSources {
  std::optional<std::string> certFile = environmentValue("SSL_CERT_FILE");
  std::optional<std::string> certDir = environmentValue("SSL_CERT_DIR");

  bool fromEnvironment() const { return certFile || certDir; }

  // Taken before reading, so that a change made while the anchors are read shows at the next look.
  std::string stamp() const {
    std::string stamp;
    if (!fromEnvironment()) {
      stamp = "system\n";
      stampSystemAnchors(stamp);
      return stamp;
    }
    stamp = "SSL_CERT_FILE=" + certFile.value_or("") + "\nSSL_CERT_DIR=" + certDir.value_or("") + '\n';
    if (certFile) stampFile(stamp, *certFile);
    if (certDir)
      for (const auto& folder : splitFolders(*certDir)) stampFolder(stamp, folder);
    return stamp;
  }

  void load(AnchorLoading& loading) const {
    if (!fromEnvironment()) return loadSystemAnchors(loading);
    if (certFile) loadPemFile(loading, *certFile, false);
    if (certDir)
      for (const auto& folder : splitFolders(*certDir)) loadFolder(loading, folder);
  }
};

// The last anchors read, kept for as long as their sources stay as they were. Connections share
// the store itself: OpenSSL locks it for the lookups that verification makes.
class AnchorCache {
 public:
  // Gives the context the current anchors (none when it is null) and tells their version.
  Result<TrustAnchorsVersion> applyTo(SSL_CTX* context) {
    const AnchorSources sources;
    std::string stamp = sources.stamp();
    std::lock_guard lock(mutex_);
    if (!store_ || stamp != stamp_) {
      StorePointer fresh(X509_STORE_new());
      AnchorLoading loading{fresh.get(), 0, {}};
      sources.load(loading);
      if (loading.certificates == 0) {
        // Nothing kept: a failure is read afresh every time, so its text is always current.
        store_.reset();
        std::string list;
        for (const auto& error : loading.errors) list += (list.empty() ? "" : ", ") + error;
        return ErrorText{"IO error: no native root CA certificates found (errors: [" + list + "])"};
      }
      store_ = std::move(fresh);
      stamp_ = std::move(stamp);
      ++version_;
    }
    if (context != nullptr) SSL_CTX_set1_cert_store(context, store_.get());
    return version_;
  }

 private:
  std::mutex mutex_;
  StorePointer store_;
  std::string stamp_;
  TrustAnchorsVersion version_ = 0;
};

AnchorCache& anchorCache() {
  // Never destroyed: tunnel threads are detached and may still open a connection while the
  // process exits.
  static AnchorCache& cache = *new AnchorCache;
  return cache;
}

}  // namespace

Result<TrustAnchorsVersion> loadTrustAnchors(SSL_CTX* context) { return anchorCache().applyTo(context); }

std::optional<TrustAnchorsVersion> currentTrustAnchors() {
  auto version = anchorCache().applyTo(nullptr);
  if (!version) return std::nullopt;
  return *version;
}

}  // namespace varnwick::trust
