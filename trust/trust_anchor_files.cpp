/*
 * Reads PEM certificates into a loading's X509_STORE, and separately builds the text stamps that
 * tell whether those sources changed. The folder reader passes its regular files to the
 * single-file reader, so counts and errors gather in one AnchorLoading. Stamping appends one line
 * per source and parses no certificate.
 */
#include "trust/trust_anchor_files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "trust/system_trust_anchors.hpp"

namespace varnwick::trust {

namespace fs = std::filesystem;

int loadPemFile(AnchorLoading& loading, const fs::path& file, bool quiet) {
  BIO* bio = BIO_new_file(file.string().c_str(), "r");
  if (bio == nullptr) {
    // Saved first, since the calls below may overwrite errno.
    const int code = errno;
    ERR_clear_error();
    loading.errors.push_back(file.string() + ": " + std::strerror(code) + " (os error " +
                             std::to_string(code) + ")");
    return 0;
  }
  int found = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already in the store (folders list each one under several names) still counts.
    X509_STORE_add_cert(loading.store, certificate);
    // The store took its own reference, so this drops only the reader's.
    X509_free(certificate);
    ++found;
  }
  // Reading stops with "no start line" at the end of the file; that is not a failure.
  ERR_clear_error();
  BIO_free(bio);
  if (found == 0 && !quiet) loading.errors.push_back(file.string() + ": no certificate in the file");
  // Repeats count too: one certificate under two names adds 2.
  loading.certificates += found;
  return found;
}

void loadFolder(AnchorLoading& loading, const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    loading.errors.push_back(folder.string() + ": " + error.message() + " (os error " +
                             std::to_string(error.value()) + ")");
    return;
  }
  for (const auto& entry : entries) {
    std::error_code kindError;
    // Subfolders and entries of undeterminable kind are skipped; a file that cannot be opened is
    // still reported, even when quiet.
    if (entry.is_regular_file(kindError)) loadPemFile(loading, entry.path(), true);
  }
}

void stampFile(std::string& stamp, const fs::path& file) {
  stamp += file.string();
  stamp += '=';
  stamp += fileIdentity(file);
  stamp += '\n';
}

void stampFolder(std::string& stamp, const fs::path& folder) {
  stamp += folder.string();
  stamp += "/=";
  stamp += folderIdentity(folder);
  stamp += '\n';
}

}  // namespace varnwick::trust
