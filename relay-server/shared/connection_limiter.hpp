// Counts open connections in total, per peer address and per token, and refuses those above
// the limits. Connections that have not yet finished their handshake (TLS, a PROXY header, the
// upgrade request and its token) may hold only a share of the total: when that share or the
// total is full, a new connection takes the place of an unfinished one, which is closed: the
// oldest of those that have sent nothing yet, else of those whose ClientHello has not come whole,
// else of those still in their TLS handshake, else of those that finished TLS but have not sent
// an accepted upgrade. A connection that has said nothing only for a moment is a client yet to
// speak, not a silent one: while it is younger than `newcomerGrace`, an older connection whose
// ClientHello is still coming goes before it,
// so that a flood of silent or trickling connections cannot keep a client that finishes out;
// established agents and tunnels are never closed for a newcomer. A slot is held for as long as its
// connection lives; a connection whose token was accepted can be ended through its slot (its token removed,
// the relay draining).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "relay-server/tokens/token_list.hpp"
#include "relay-server/transport/client_address.hpp"

namespace varnwick::relay_server {

struct ConnectionLimits {
  std::size_t total = 4096;
  std::size_t perAddress = 64;  // 0: no limit (behind a proxy every peer has its address)
  std::size_t perToken = 256;
  // IPv6 clients are counted per block of this many leading bits (128: per address).
  unsigned ipv6PrefixBits = 64;
  // Percent of `total` that unfinished connections may hold, but never fewer than
  // `minHandshakes` (nor more than `total`).
  std::size_t handshakePercent = 50;
  std::size_t minHandshakes = 64;
  // A client sends its ClientHello right after its TCP handshake, but its accepted connection may
  // reach the front of the queue to evict before it has: under a flood of connections that trickle
  // their ClientHello, the newest connections are the only silent ones.
  std::chrono::milliseconds newcomerGrace{100};
};

class ConnectionLimiter {
  struct Closable;
  struct Unfinished;

 public:
  // Gives its count back when destroyed; moves, never copies.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }

   private:
    friend class ConnectionLimiter;
    void release();
    ConnectionLimiter* owner_ = nullptr;
    bool total_ = false;
    std::optional<boost::asio::ip::address> address_;
    std::optional<TokenId> token_;
    std::optional<std::list<Closable>::iterator> closable_;
    std::optional<std::list<Unfinished>::iterator> unfinished_;
  };

  // Ends a connection for the reason given ("token-removed", "draining"); called from any
  // thread, so it only hands the work to the connection's own thread.
  using Closer = std::function<void(const char* reason)>;

  explicit ConnectionLimiter(ConnectionLimits limits) : limits_(limits) {}
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // For a connection just accepted: counts it in the total and for its address (IPv6: its block).
  // `descriptor`: its socket, whose waiting bytes tell a silent connection from one that spoke.
  std::optional<Slot> admitAddress(const boost::asio::ip::address& address, int descriptor = -1);
  // For a connection from a proxy: counts it in the total only, until its PROXY header names
  // the client, whose address addClient() then counts in the same slot.
  std::optional<Slot> admitFromProxy(int descriptor = -1);
  bool addClient(Slot& slot, const boost::asio::ip::address& client);
  // For a connection whose token was accepted; `closer`, when given, ends it on request. An
  // agent connection says so, since a drain ends agents but lets tunnels finish.
  std::optional<Slot> admitToken(TokenId token, Closer closer = {}, bool agent = false);

  // Ends a connection that is still in its handshake to make room for a newer one; called on
  // the accepting thread, so it only hands the work to the connection's own thread.
  using Evictor = std::function<void()>;
  // How the connection of `slot` is closed should it be evicted; called at once when it was
  // evicted before it could say.
  void onEvict(Slot& slot, Evictor evictor);
  // How far an unfinished connection has come: the further, the later it is evicted.
  // `hello`: the ClientHello has come whole, which a client sends in one write and a trickling
  // flood never finishes.
  enum class Stage : std::size_t { silent = 0, speaking = 1, hello = 2, encrypted = 3 };
  void advance(Slot& slot, Stage stage);
  // The connection finished its handshake and can no longer be evicted; false when it was
  // evicted first (it is being closed).
  bool finished(Slot& slot);
  // The handshake time-out for a connection starting now: `base`, shrinking to a tenth of it (at
  // least a second) as unfinished connections fill their share.
  std::chrono::milliseconds handshakeTimeout(std::chrono::milliseconds base);
  // Unfinished connections now, and how many may be.
  std::size_t unfinished();
  std::size_t handshakeRoom() const;

  // Ends every connection of these tokens.
  void closeTokens(const std::set<TokenId>& tokens);

  // From now on the relay takes no new agents and tunnels; ends the agent connections so that
  // their devices register elsewhere.
  void drain();
  bool draining() const { return draining_; }
  // Connections open now, whatever their state.
  std::size_t open();
  unsigned ipv6PrefixBits() const { return limits_.ipv6PrefixBits; }

 private:
  struct Closable {
    TokenId token;
    bool agent;
    Closer closer;
  };
  // Evicted entries move to `evicting_` (their slot's iterator stays valid) until their
  // connection has gone.
  struct Unfinished {
    Evictor evictor;
    bool evicted = false;
    std::size_t stage = 0;
    std::chrono::steady_clock::time_point admitted;
    // The connection's socket while the connection is open (-1: not known), only to ask the
    // kernel whether bytes wait: the slot lives exactly as long as the socket.
    int descriptor = -1;
  };
  std::list<Unfinished>& listOf(const Unfinished& entry) {
    return entry.evicted ? evicting_ : stages_[entry.stage];
  }
  std::size_t unfinishedLocked() const;
  // Under the lock: a place for one more connection, evicting the oldest unfinished one when
  // needed (returned, to be called after the lock); false when there is no place.
  bool makeRoom(Evictor& victim);
  Slot newSlot(int descriptor);
  template <class Choose>
  void closeWhere(Choose choose, const char* reason);

  ConnectionLimits limits_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> perAddress_;
  std::map<TokenId, std::size_t> perToken_;
  std::list<Closable> closables_;
  std::array<std::list<Unfinished>, 4> stages_;  // by Stage, each oldest first
  std::list<Unfinished> evicting_;
  std::atomic<bool> draining_ = false;
};

}  // namespace varnwick::relay_server
