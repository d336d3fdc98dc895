// The platform's side of the trust anchors: where they come from when neither SSL_CERT_FILE nor
// SSL_CERT_DIR is set, how SSL_CERT_DIR separates its folders, and how a file is identified.
// One file per platform provides these.
#pragma once

#include <filesystem>
#include <string>

#include "trust/trust_anchor_files.hpp"

namespace varnwick::trust {

// Separates the folders of SSL_CERT_DIR: ':' on POSIX systems, ';' on Windows.
extern const char certDirSeparator;

// Appends what identifies the system's trust anchors as they are now: two equal stamps promise
// the same anchors, so they are read again only when the stamp changes. Must be cheap next to
// reading the anchors, as it runs for every relay connection.
void stampSystemAnchors(std::string& stamp);

// Adds the system's trust anchors, recording what could not be read.
void loadSystemAnchors(AnchorLoading& loading);

// The identity of one file right now (kind, size, times and, where the system has one, its file
// number), or the reason it cannot be looked at. A file changed in the last moments gets an
// identity never given before, as its times may not yet tell the next change apart.
std::string fileIdentity(const std::filesystem::path& file);

// The same for a folder and every entry in it (links followed), folded into one short text. Asked
// for at every relay connection, of folders of hundreds of certificates, so where the system gives
// notice of changes both are remembered until something they were read from changes.
std::string folderIdentity(const std::filesystem::path& folder);

}  // namespace varnwick::trust
