// Who an upgraded connection belongs to, and why something outside its session ended it: what
// the agent and the tunnel sides both know of their connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "relay-server/protocol/upgrade_target.hpp"
#include "relay-server/tokens/token_accounts.hpp"
#include "relay-server/tokens/token_list.hpp"

namespace varnwick::relay_server {

// Why a connection was ended from outside its session (its token removed, a drain, the
// relay's stop); the first reason stays.
struct EndReason {
  const char* text = nullptr;
  void set(const char* reason) {
    if (text == nullptr) text = reason;
  }
};

// Who is on the other end of an upgraded connection; safe to log.
struct Caller {
  std::string peer;  // address:port
  TokenId token;
  UpgradeTarget target;
  std::shared_ptr<TokenAccount> account;
  // Set when something outside the session ends the connection.
  const EndReason* ended = nullptr;
  // When its upgrade request had been read.
  std::chrono::steady_clock::time_point arrived{};
};

}  // namespace varnwick::relay_server
