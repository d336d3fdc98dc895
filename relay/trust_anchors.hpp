// The root certificates a relay connection trusts, read anew for every connection.
#pragma once

#include <openssl/ssl.h>

#include "control/error_text.hpp"

namespace varnwick::relay {

// Adds the trust anchors to the context's certificate store: the PEM file named by SSL_CERT_FILE
// and the folders named by SSL_CERT_DIR (":"-separated) when either is set, otherwise the
// system's bundle where OpenSSL looks by default. Fails with "IO error: no native root CA
// certificates found (errors: [...])" when no certificate could be read.
Result<void> loadTrustAnchors(SSL_CTX* context);

}  // namespace varnwick::relay
