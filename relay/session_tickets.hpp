// TLS session tickets from the relay, kept in memory only, so that the next connection resumes
// a session instead of running the whole handshake again: the relay signs nothing and the program
// verifies no certificate chain. A ticket belongs to the relay endpoint (host and port) and to the
// reading of the trust anchors its session's certificate was verified under; once the anchors
// have changed, the tickets of the older reading are thrown away unused, so a certificate is
// never trusted on the strength of anchors that are no longer there. Each ticket is used once.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "trust/trust_anchors.hpp"

namespace varnwick::relay {

// Which tickets a connection may use and where the tickets it receives go.
struct TicketShelf {
  std::string host;
  std::uint16_t port = 0;
  trust::TrustAnchorsVersion anchors = 0;
};

// Prepares `context` (a connection's own, before its session exists) to hand the tickets its
// session receives to the shelf that `session` names with rememberTickets().
void collectTickets(SSL_CTX* context);

// Names the shelf for the tickets `session` receives; `shelf` must outlive the session's reads.
// Also gives the session one ticket from that shelf, if there is one, to resume with; that ticket
// is then gone from the shelf.
void useAndRememberTickets(SSL* session, const TicketShelf& shelf);

}  // namespace varnwick::relay
