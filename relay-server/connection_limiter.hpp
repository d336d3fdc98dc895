// Counts open connections in total, per peer address and per token, and refuses those above
// the limits. A slot is held for as long as its connection lives.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "relay-server/token_list.hpp"

namespace varnwick::relay_server {

struct ConnectionLimits {
  std::size_t total = 4096;
  std::size_t perAddress = 64;  // 0: no limit (behind a proxy every peer has its address)
  std::size_t perToken = 256;
};

class ConnectionLimiter {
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
    std::optional<boost::asio::ip::address> address_;
    std::optional<TokenId> token_;
  };

  explicit ConnectionLimiter(ConnectionLimits limits) : limits_(limits) {}
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // For a connection just accepted: counts it in the total and for its address.
  std::optional<Slot> admitAddress(const boost::asio::ip::address& address);
  // For a connection whose token was accepted.
  std::optional<Slot> admitToken(TokenId token);

 private:
  ConnectionLimits limits_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> perAddress_;
  std::map<TokenId, std::size_t> perToken_;
};

}  // namespace varnwick::relay_server
