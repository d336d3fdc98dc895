// The relay server: accepts WebSocket connections on one address and serves them on a fixed
// number of worker threads, each running its own io_context.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error_text.hpp"
#include "relay-server/agent/agent_watch.hpp"
#include "relay-server/protocol/proxy_protocol.hpp"
#include "relay-server/server/admin_listener.hpp"
#include "relay-server/server/memory_return.hpp"
#include "relay-server/shared/connection_limiter.hpp"
#include "relay-server/shared/context.hpp"
#include "relay-server/shared/device_registry.hpp"
#include "relay-server/shared/metrics.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "relay-server/tokens/token_accounts.hpp"
#include "relay-server/tokens/token_list.hpp"
#include "relay-server/transport/session_set.hpp"

namespace varnwick::relay_server {

struct RelayConfig {
  boost::asio::ip::tcp::endpoint listen;
  PortRange ports;
  // Where the ports of devices are remembered across restarts; none when empty.
  std::filesystem::path stateDirectory;
  std::size_t threads = 2;
  RelayLimits limits;
  // Where the admin listener (metrics and status, plain HTTP) listens; none when unset.
  std::optional<boost::asio::ip::tcp::endpoint> admin;
  AdminLimits adminLimits;
  // Peers that must open each connection with a PROXY header naming the client; the client's
  // address then counts for the per-address limit and in the log.
  std::optional<AddressBlocks> proxyFrom;
  // How often refusals that were held back are written.
  std::chrono::milliseconds refusalFlushPeriod{1000};
  // How long a stop may take: a worker that still has work this long after stop() is stopped
  // where it stands, with a "stop-forced" line. Dropped connections end at once, so only a fault
  // ever reaches it.
  std::chrono::milliseconds stopGrace{10000};
};

class RelayServer {
 public:
  // `tls` null: plain WebSocket, for running behind a TLS-terminating proxy.
  RelayServer(RelayConfig config, TokenList tokens, std::shared_ptr<boost::asio::ssl::context> tls);
  // Stops and waits, if that has not happened yet.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and listens; the endpoint actually bound (port 0 gives an ephemeral port). With an
  // admin address, binds that too; a failure there says so.
  Result<boost::asio::ip::tcp::endpoint> open();
  // The admin listener's endpoint once open() has bound it.
  std::optional<boost::asio::ip::tcp::endpoint> adminEndpoint() const;
  // Starts the worker threads; returns at once.
  void start();
  // Stops accepting and drops every connection; callable from any thread, at any moment.
  void stop();
  // Waits until stop() has been asked for, every connection has ended and the workers are gone;
  // at most the stop grace after the stop.
  void wait();
  // Whether a worker had to be stopped at the end of the grace (a connection escaped the stop).
  bool stopWasForced() const;

  // Reloads, callable from any thread while serving. New connections check against the new
  // tokens; connections of a token that is gone are ended, all others go on.
  TokenList::Change replaceTokens(const TokenList& next);
  // A reload of the tokens file that could not be used, for the metrics.
  void reloadFailed() { metrics_.reloaded(false); }
  // New connections use this certificate; established ones keep theirs. Ignored in plain mode.
  void replaceTls(std::shared_ptr<boost::asio::ssl::context> tls);

  // Takes no new agents and tunnels from now on (the readiness check answers 503), ends the
  // agent connections and lets tunnels run to their end.
  void drain();
  bool draining() const { return limiter_.draining(); }
  // Connections open now, the ones still in their handshake included.
  std::size_t openConnections();

 private:
  struct Worker {
    explicit Worker(std::chrono::milliseconds agentIdle) : agents(io.get_executor(), agentIdle) {}
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    SessionSet sessions;
    AgentWatch agents;
    std::thread thread;
    bool finished = false;  // under stopMutex_
  };

  boost::asio::awaitable<void> acceptConnections();
  boost::asio::awaitable<void> acceptAdmin();
  boost::asio::awaitable<void> flushRefusals();
  std::shared_ptr<boost::asio::ssl::context> currentTls();

  RelayConfig config_;
  TokenList tokens_;
  std::mutex tlsMutex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  RefusalLog refusals_;
  ConnectionLimiter limiter_;
  DeviceRegistry registry_;
  TokenAccounts accounts_;
  RelayMetrics metrics_;
  GuessLimiter guesses_;
  RelayContext context_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::ip::tcp::acceptor> adminAcceptor_;
  std::optional<boost::asio::steady_timer> refusalTimer_;
  MemoryReturn memory_;  // looked after on the refusal timer's ticks
  // Admin connections open now, and the signal their ends give a full listener (first worker).
  std::size_t adminOpen_ = 0;
  std::optional<boost::asio::steady_timer> adminRoom_;
  // A descriptor held in reserve: when the process runs out all the same, it is let go to take
  // the waiting connection and close it, rather than leave it in the queue for ever.
  int spareDescriptor_ = -1;
  // Set on the first worker's thread when the stop reaches it; read there only.
  bool stopping_ = false;

  mutable std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  std::optional<std::chrono::steady_clock::time_point> stopDeadline_;
  bool stopForced_ = false;
};

}  // namespace varnwick::relay_server
