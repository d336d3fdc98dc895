// The operator's own listener (--admin): plain HTTP on an address of its own, never on the
// relay's public port. GET /metrics answers the Prometheus text format, GET /status a JSON view
// of what each token has open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "relay-server/relay_metrics.hpp"
#include "relay-server/session_set.hpp"
#include "relay-server/token_accounts.hpp"

namespace varnwick::relay_server {

// {"tokens":[{"name":...,"devices":[{"id":...,"port":...,"since":...}],
//   "tunnels":[{"deviceId":...,"port":...,"since":...,"bytesToDevice":...,"bytesToClient":...}]}]}
std::string statusJson(const TokenAccounts& accounts);

// Answers requests on one admin connection until the client closes it, a request is not read
// within `timeout`, or the worker's session set closes it.
boost::asio::awaitable<void> serveAdmin(boost::asio::ip::tcp::socket socket, const TokenAccounts& accounts,
                                        RelayMetrics& metrics, SessionSet& sessions,
                                        std::chrono::milliseconds timeout);

}  // namespace varnwick::relay_server
