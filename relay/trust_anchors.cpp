#include "relay/trust_anchors.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnwick::relay {

namespace {

namespace fs = std::filesystem;

struct Loading {
  X509_STORE* store;
  int certificates = 0;
  std::vector<std::string> errors;
};

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Returns how many certificates the file held; `quiet` leaves files without certificates unreported,
// as folders of trust anchors hold other files too.
int loadPemFile(Loading& loading, const fs::path& file, bool quiet) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) {
    const int code = errno;
    ERR_clear_error();
    loading.errors.push_back(file.string() + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")");
    return 0;
  }
  int found = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already in the store (folders list each one under several names) still counts.
    X509_STORE_add_cert(loading.store, certificate);
    X509_free(certificate);
    ++found;
  }
  // Reading stops with "no start line" at the end of the file; that is not a failure.
  ERR_clear_error();
  BIO_free(bio);
  if (found == 0 && !quiet) loading.errors.push_back(file.string() + ": no certificate in the file");
  loading.certificates += found;
  return found;
}

void loadFolder(Loading& loading, const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    loading.errors.push_back(folder.string() + ": " + error.message() + " (os error " + std::to_string(error.value()) + ")");
    return;
  }
  for (const auto& entry : entries) {
    std::error_code kindError;
    if (entry.is_regular_file(kindError)) loadPemFile(loading, entry.path(), true);
  }
}

std::vector<std::string> splitFolders(std::string_view list) {
  std::vector<std::string> folders;
  while (!list.empty()) {
    const auto separator = list.find(':');
    const std::string_view folder = list.substr(0, separator);
    if (!folder.empty()) folders.emplace_back(folder);
    if (separator == std::string_view::npos) break;
    list.remove_prefix(separator + 1);
  }
  return folders;
}

}  // namespace

Result<void> loadTrustAnchors(SSL_CTX* context) {
  Loading loading{SSL_CTX_get_cert_store(context), 0, {}};
  const std::string certFile = environmentValue("SSL_CERT_FILE");
  const std::string certDir = environmentValue("SSL_CERT_DIR");
  if (!certFile.empty() || !certDir.empty()) {
    if (!certFile.empty()) loadPemFile(loading, certFile, false);
    for (const auto& folder : splitFolders(certDir)) loadFolder(loading, folder);
  } else if (loadPemFile(loading, X509_get_default_cert_file(), false) == 0) {
    loadFolder(loading, X509_get_default_cert_dir());
  }
  if (loading.certificates > 0) return {};

  std::string list;
  for (const auto& error : loading.errors) list += (list.empty() ? "" : ", ") + error;
  return ErrorText{"IO error: no native root CA certificates found (errors: [" + list + "])"};
}

}  // namespace varnwick::relay
