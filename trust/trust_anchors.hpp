// The root certificates a relay connection trusts. They are read once and kept while the files,
// folders and variables they came from stay as they were: a CA added, replaced or removed counts
// at the next connection, and an unchanged set costs no parsing.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>

#include "base/error_text.hpp"

namespace varnwick::trust {

// Which reading of the anchors a context was given. Every reading after a change of their sources
// has a new number, so equal numbers mean the very same anchors.
using TrustAnchorsVersion = std::uint64_t;

// Gives the context's certificate store the trust anchors: the PEM file named by SSL_CERT_FILE
// and the folders named by SSL_CERT_DIR when either is set, otherwise the system's anchors.
// Fails with "IO error: no native root CA certificates found (errors: [...])" when no
// certificate could be read.
Result<TrustAnchorsVersion> loadTrustAnchors(SSL_CTX* context);

// The version of the anchors a connection opened now would be given (reading them again when
// their sources changed); empty when none could be read.
std::optional<TrustAnchorsVersion> currentTrustAnchors();

}  // namespace varnwick::trust
