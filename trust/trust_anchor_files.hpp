// Reading trust anchors from PEM files and folders, and telling whether those have changed.
#pragma once

#include <openssl/x509_vfy.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varnwick::trust {

// One reading of trust anchors into a certificate store: what was found and what went wrong.
struct AnchorLoading {
  X509_STORE* store;
  int certificates = 0;
  std::vector<std::string> errors;
};

// Adds every certificate of a PEM file and returns how many it held; `quiet` leaves files without
// certificates unreported, as folders of trust anchors hold other files too.
int loadPemFile(AnchorLoading& loading, const std::filesystem::path& file, bool quiet);
// Adds the certificates of every regular file in the folder, links followed.
void loadFolder(AnchorLoading& loading, const std::filesystem::path& folder);

// Appends what identifies the file as it is now (or that it is missing): a file replaced, edited,
// added or removed gives another stamp. Platform files say how a file is identified.
void stampFile(std::string& stamp, const std::filesystem::path& file);
// The folder's own stamp, then each entry's name and the stamp of what it leads to.
void stampFolder(std::string& stamp, const std::filesystem::path& folder);

}  // namespace varnwick::trust
