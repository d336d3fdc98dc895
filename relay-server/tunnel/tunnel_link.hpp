// The meeting point of one adb-client connection and the adb-agent connection that answers
// it. Both connections of a tunnel are served by the thread of the adb-client connection (the
// adb-agent connection moves there when it joins), so a message read on one side is written to
// the other by the same thread, without waking another one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "relay-server/transport/listed_channel.hpp"
#include "relay-server/transport/session_set.hpp"
#include "wire/wire_pipe.hpp"

namespace varnwick::relay_server {

struct TunnelLink {
  TunnelLink(const boost::asio::any_io_executor& executor, SessionSet& sessions)
      : home(executor), homeSessions(sessions), joined(executor, 1), ended(executor, 1) {}

  // Ends the tunnel for both sides: drops both connections, which ends every wait of both.
  // From the tunnel's thread, any number of times; the first reason given is the one logged.
  void close(const char* reason = nullptr) {
    noteEnd(reason);
    if (closed) return;
    closed = true;
    joined.close();
    ended.close();
    // A side held back by its token's bandwidth cap waits on a timer, not on its connection.
    for (auto* timer : pacing) timer->cancel();
    // Each side clears its own entry when it ends, so what is left here is still alive.
    for (auto* drop : {&dropClient, &dropDevice}) {
      if (*drop) std::exchange(*drop, {})();
    }
  }

  // The thread that serves both connections: the adb-client connection's.
  boost::asio::any_io_executor home;
  // The connections that thread serves: an adb-agent connection that moves there enters it.
  SessionSet& homeSessions;
  bool closed = false;
  // Why the tunnel ended ("client-closed", "token-removed", ...); null until known.
  const char* endReason = nullptr;
  // The timers of sides waiting for their bandwidth cap, cancelled by close().
  std::vector<boost::asio::steady_timer*> pacing;
  std::function<void()> dropClient;
  std::function<void()> dropDevice;
  // Says why the tunnel is ending before it closes (what was sent before still goes through).
  void noteEnd(const char* reason) {
    if (endReason == nullptr) endReason = reason;
  }

  // The adb-agent side's connection, set before it says it has arrived; not to be used once
  // the link is closed.
  wire::WirePipe* device = nullptr;
  // The adb-agent side says it has arrived.
  Signal joined;
  // Closed with the link: the adb-agent side waits on it while the other side carries both
  // directions.
  Signal ended;
};

}  // namespace varnwick::relay_server
