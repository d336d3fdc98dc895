#include "relay/session_tickets.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace varnwick::relay {

namespace {

struct FreeSession {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Ticket = std::unique_ptr<SSL_SESSION, FreeSession>;

// A relay sends one or two tickets per connection; a burst of new tunnels uses a few at once.
constexpr std::size_t ticketsPerRelay = 8;
// Relay endpoints kept; the program talks to one, so more only follow a change of endpoint.
constexpr std::size_t relaysKept = 4;

// The tickets of every relay endpoint, all under one lock: connections on any thread take and add
// them, each time for a moment and never across I/O.
class Shelves {
 public:
  Ticket take(const TicketShelf& shelf) {
    const std::lock_guard lock(mutex_);
    const auto found = shelves_.find(endpoint(shelf));
    if (found == shelves_.end() || found->second.anchors != shelf.anchors) return nullptr;
    auto& tickets = found->second.tickets;
    if (tickets.empty()) return nullptr;
    Ticket ticket = std::move(tickets.front());
    tickets.pop_front();
    return ticket;
  }

  void add(const TicketShelf& shelf, Ticket ticket) {
    const std::lock_guard lock(mutex_);
    auto found = shelves_.find(endpoint(shelf));
    if (found == shelves_.end()) {
      if (shelves_.size() >= relaysKept) shelves_.erase(shelves_.begin());
      found = shelves_.emplace(endpoint(shelf), Tickets{shelf.anchors, {}}).first;
    }
    auto& kept = found->second;
    // Tickets from a session verified under newer anchors replace all of the older ones; one from
    // an older session arriving late is not kept.
    if (kept.anchors != shelf.anchors) {
      if (shelf.anchors < kept.anchors) return;
      kept = Tickets{shelf.anchors, {}};
    }
    if (kept.tickets.size() >= ticketsPerRelay) kept.tickets.pop_front();
    kept.tickets.push_back(std::move(ticket));
  }

 private:
  struct Tickets {
    trust::TrustAnchorsVersion anchors;
    std::deque<Ticket> tickets;
  };
  static std::pair<std::string, std::uint16_t> endpoint(const TicketShelf& shelf) {
    return {shelf.host, shelf.port};
  }

  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, Tickets> shelves_;
};

Shelves& shelves() {
  static Shelves all;
  return all;
}

int shelfIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over every ticket the session receives. A copy is kept, not the session itself:
// OpenSSL marks a connection's own session unusable when the connection ends without a TLS
// close, which is how relay connections end.
int keepTicket(SSL* session, SSL_SESSION* ticket) {
  const auto* shelf = static_cast<const TicketShelf*>(SSL_get_ex_data(session, shelfIndex()));
  if (shelf == nullptr || SSL_SESSION_is_resumable(ticket) != 1) return 0;
  if (Ticket copy{SSL_SESSION_dup(ticket)}) shelves().add(*shelf, std::move(copy));
  return 0;
}

}  // namespace

void collectTickets(SSL_CTX* context) {
  // The client's own cache, without OpenSSL's internal store: the shelves above are the store.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, keepTicket);
}

void useAndRememberTickets(SSL* session, const TicketShelf& shelf) {
  SSL_set_ex_data(session, shelfIndex(), const_cast<TicketShelf*>(&shelf));
  if (const Ticket ticket = shelves().take(shelf)) SSL_set_session(session, ticket.get());
}

}  // namespace varnwick::relay
