// What each accepted token has open on this relay, held against its limits: its agent
// connections, its tunnels with their bytes, and its bandwidth caps. Shared by every thread;
// the per-connection calls take one token's lock for a moment, never across I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay-server/tokens/rate_limit.hpp"
#include "relay-server/tokens/token_list.hpp"

namespace varnwick::relay_server {

// A registered device's agent connection, as the status shows it.
struct AgentRecord {
  std::string deviceId;
  std::uint16_t port = 0;
  std::chrono::system_clock::time_point since;
};

// A tunnel from its request on; its bytes are written by the tunnel's thread as they pass and
// read by anyone.
struct TunnelRecord {
  std::string deviceId;
  std::uint16_t port = 0;
  std::chrono::system_clock::time_point since;
  std::atomic<std::uint64_t> toDevice = 0;
  std::atomic<std::uint64_t> toClient = 0;
};

class TokenAccount {
 public:
  TokenAccount(TokenId id, const TokenSettings& settings);
  TokenAccount(const TokenAccount&) = delete;
  TokenAccount& operator=(const TokenAccount&) = delete;

  TokenId id() const { return id_; }
  // The name logs and the status show: the configured one, or "#" and the id.
  std::string name() const;
  // The label of its metrics: the configured name, or one label shared by all unnamed tokens,
  // so that the number of series stays that of the names the operator gave.
  std::string series() const;
  TokenSettings settings() const;
  void apply(const TokenSettings& settings);

  // The caps of each direction over all of the token's tunnels.
  RateLimit toDevice;
  RateLimit toClient;

  // A place under one of the token's limits (an agent connection of a device, or a tunnel),
  // given back when destroyed.
  class Place {
   public:
    Place(std::shared_ptr<TokenAccount> account, std::optional<std::string> device)
        : account_(std::move(account)), device_(std::move(device)) {}
    Place(Place&& other) noexcept : account_(std::move(other.account_)), device_(std::move(other.device_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    std::shared_ptr<TokenAccount> account_;
    std::optional<std::string> device_;  // for an agent connection
  };
  // Nothing when the token has as many devices online (tunnels open) as its limit allows. A
  // device that has an agent connection already is always admitted: it may be reconnecting
  // before the relay noticed that its old connection died.
  static std::optional<Place> admitAgent(const std::shared_ptr<TokenAccount>& account,
                                         const std::string& deviceId);
  static std::optional<Place> admitTunnel(const std::shared_ptr<TokenAccount>& account);

  // Lists a record in the status for as long as this lives.
  template <class Record>
  class Listing {
   public:
    Listing(std::shared_ptr<TokenAccount> account, typename std::list<std::shared_ptr<Record>>::iterator at)
        : account_(std::move(account)), at_(at) {}
    Listing(Listing&& other) noexcept : account_(std::move(other.account_)), at_(other.at_) {}
    Listing& operator=(Listing&&) = delete;
    ~Listing();

   private:
    std::shared_ptr<TokenAccount> account_;
    typename std::list<std::shared_ptr<Record>>::iterator at_;
  };
  static Listing<AgentRecord> list(const std::shared_ptr<TokenAccount>& account,
                                   std::shared_ptr<AgentRecord> record);
  static Listing<TunnelRecord> list(const std::shared_ptr<TokenAccount>& account,
                                    std::shared_ptr<TunnelRecord> record);

  struct Snapshot {
    std::string name;
    std::string series;
    std::vector<AgentRecord> agents;
    struct Tunnel {
      std::string deviceId;
      std::uint16_t port;
      std::chrono::system_clock::time_point since;
      std::uint64_t toDevice;
      std::uint64_t toClient;
    };
    std::vector<Tunnel> tunnels;
  };
  Snapshot snapshot() const;

 private:
  template <class Record>
  std::list<std::shared_ptr<Record>>& records();

  const TokenId id_;
  mutable std::mutex mutex_;
  TokenSettings settings_;
  std::map<std::string, std::size_t> agentConnections_;  // per device id
  std::size_t tunnelCount_ = 0;
  std::list<std::shared_ptr<AgentRecord>> agents_;
  std::list<std::shared_ptr<TunnelRecord>> tunnels_;
};

// The accounts of the tokens in use, kept in step with the token list.
class TokenAccounts {
 public:
  explicit TokenAccounts(const std::vector<std::pair<TokenId, TokenSettings>>& tokens);
  TokenAccounts(const TokenAccounts&) = delete;
  TokenAccounts& operator=(const TokenAccounts&) = delete;

  // After a reload: new tokens get an account, staying ones take their new name and limits at
  // once (open tunnels at their next read), removed ones are let go (their connections hold
  // them until they end).
  void apply(const std::vector<std::pair<TokenId, TokenSettings>>& tokens);
  std::shared_ptr<TokenAccount> find(TokenId id) const;
  std::vector<std::shared_ptr<TokenAccount>> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<TokenId, std::shared_ptr<TokenAccount>> accounts_;
};

// The label value that all tokens without a name share in metrics.
inline constexpr const char* unnamedSeries = "#unnamed";

}  // namespace varnwick::relay_server
