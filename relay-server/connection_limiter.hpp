// Counts open connections in total, per peer address and per token, and refuses those above
// the limits. A slot is held for as long as its connection lives; a connection whose token was
// accepted can be ended through its slot (its token removed, the relay draining).
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "relay-server/client_address.hpp"
#include "relay-server/token_list.hpp"

namespace varnwick::relay_server {

struct ConnectionLimits {
  std::size_t total = 4096;
  std::size_t perAddress = 64;  // 0: no limit (behind a proxy every peer has its address)
  std::size_t perToken = 256;
  // IPv6 clients are counted per block of this many leading bits (128: per address).
  unsigned ipv6PrefixBits = 64;
};

class ConnectionLimiter {
  struct Closable;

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
  };

  // Ends a connection for the reason given ("token-removed", "draining"); called from any
  // thread, so it only hands the work to the connection's own thread.
  using Closer = std::function<void(const char* reason)>;

  explicit ConnectionLimiter(ConnectionLimits limits) : limits_(limits) {}
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // For a connection just accepted: counts it in the total and for its address (IPv6: its block).
  std::optional<Slot> admitAddress(const boost::asio::ip::address& address);
  // For a connection from a proxy: counts it in the total only, until its PROXY header names
  // the client, whose address addClient() then counts in the same slot.
  std::optional<Slot> admitFromProxy();
  bool addClient(Slot& slot, const boost::asio::ip::address& client);
  // For a connection whose token was accepted; `closer`, when given, ends it on request. An
  // agent connection says so, since a drain ends agents but lets tunnels finish.
  std::optional<Slot> admitToken(TokenId token, Closer closer = {}, bool agent = false);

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
  template <class Choose>
  void closeWhere(Choose choose, const char* reason);

  ConnectionLimits limits_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> perAddress_;
  std::map<TokenId, std::size_t> perToken_;
  std::list<Closable> closables_;
  std::atomic<bool> draining_ = false;
};

}  // namespace varnwick::relay_server
