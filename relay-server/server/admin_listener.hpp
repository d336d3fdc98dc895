// The operator's own listener (--admin): plain HTTP on an address of its own, never on the
// relay's public port. GET /metrics answers the Prometheus text format, GET /status a JSON view
// of what each token has open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "relay-server/shared/metrics.hpp"
#include "relay-server/tokens/token_accounts.hpp"
#include "relay-server/transport/session_set.hpp"

namespace varnwick::relay_server {

// {"tokens":[{"name":...,"devices":[{"id":...,"port":...,"since":...}],
//   "tunnels":[{"deviceId":...,"port":...,"since":...,"bytesToDevice":...,"bytesToClient":...}]}]}
std::string statusJson(const TokenAccounts& accounts);

// The admin listener's bounds: it is for an operator's scrapes, a handful at a time.
struct AdminLimits {
  // Admin connections open at once; while they are all open the listener accepts no more (the
  // kernel holds the rest, without a descriptor of the relay's).
  std::size_t maxConnections = 32;
  // For each request to arrive, and for each answer to be taken by the client.
  std::chrono::milliseconds readTimeout{5'000};
  std::chrono::milliseconds writeTimeout{5'000};
};

// Answers requests on one admin connection until the client closes it, a request is not read
// within the read time-out, an answer is not taken within the write time-out, or the worker's
// session set closes it.
boost::asio::awaitable<void> serveAdmin(boost::asio::ip::tcp::socket socket, const TokenAccounts& accounts,
                                        RelayMetrics& metrics, SessionSet& sessions, AdminLimits limits);

}  // namespace varnwick::relay_server
