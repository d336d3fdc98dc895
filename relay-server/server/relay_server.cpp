#include "relay-server/server/relay_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/coroutine.hpp"
#include "relay-server/front/connection.hpp"
#include "relay-server/server/admin_listener.hpp"
#include "relay-server/shared/relay_log.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Refusals of one address are written at most once per this time.
constexpr std::chrono::seconds refusalInterval{10};

// The TLS context of a connection lives as long as the connection, also after a reload put
// another one in its place for new connections.
asio::awaitable<void> serveWithTls(tcp::socket socket, ConnectionLimiter::Slot slot, RelayContext& context,
                                   SessionSet& sessions, AgentWatch& agents,
                                   std::shared_ptr<asio::ssl::context> tls, bool fromProxy) {
  co_await serveConnection(std::move(socket), std::move(slot), context, sessions, agents, tls.get(),
                           fromProxy);
}

// Tunnels carry no pings and have no idle time-out, so a peer that vanished without a word is
// found by TCP keep-alive instead (about two minutes), which sends nothing the peer can see.
void keepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = 60;
  const int interval = 15;
  const int count = 4;
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// TCP Fast Open for the relay's clients: a client holding this relay's cookie sends its TLS
// ClientHello in the SYN, and the relay answers it with the SYN-ACK, a round trip sooner. At most
// this many such connections wait for their handshake to end. The kernel's net.ipv4.tcp_fastopen
// must allow servers (its bit 2) for any of it to happen; without that nothing changes.
constexpr int fastOpenQueue = 1024;

enum class FastOpen { no, yes };

// Binds as servers do: a restart is not refused because of connections in TIME_WAIT.
void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, boost::system::error_code& error,
              FastOpen fastOpen = FastOpen::no) {
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  // A kernel without it refuses the option; the listener serves all the same.
  if (!error && fastOpen == FastOpen::yes) {
    setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &fastOpenQueue, sizeof fastOpenQueue);
  }
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
}

// After a failed accept (out of descriptors, mostly): a pause rather than a spin.
asio::awaitable<void> pauseAfterFailedAccept() {
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await pause.async_wait(awaitTuple);
}

}  // namespace

RelayServer::RelayServer(RelayConfig config, TokenList tokens, std::shared_ptr<asio::ssl::context> tls)
    : config_(std::move(config)),
      tokens_(std::move(tokens)),
      tls_(std::move(tls)),
      refusals_(refusalInterval),
      limiter_(config_.limits.connections),
      registry_(config_.ports, config_.limits.maxPendingPerToken, config_.stateDirectory, tokens_.digests()),
      accounts_(tokens_.settings()),
      guesses_(config_.limits.guesses),
      context_{config_.limits, tokens_, registry_, limiter_, accounts_, metrics_, refusals_, guesses_} {
  metrics_.watchGuesses(&guesses_);
  for (std::size_t index = 0; index < std::max<std::size_t>(config_.threads, 1); ++index) {
    workers_.push_back(std::make_unique<Worker>(config_.limits.agentIdleTimeout));
  }
}

// Stopping fails only on a broken invariant (a worker thread that cannot be joined), where ending
// the program is the right answer.
RelayServer::~RelayServer() {  // NOLINT(bugprone-exception-escape): see above
  stop();
  wait();
}

Result<tcp::endpoint> RelayServer::open() {
  boost::system::error_code error;
  listenOn(acceptor_.emplace(workers_.front()->io), config_.listen, error, FastOpen::yes);
  if (error) {
    acceptor_.reset();
    return ErrorText{describeError(error)};
  }
  if (config_.admin) {
    listenOn(adminAcceptor_.emplace(workers_.front()->io), *config_.admin, error);
    if (error) {
      adminAcceptor_.reset();
      acceptor_.reset();
      const auto& admin = *config_.admin;
      return ErrorText{"--admin: cannot listen on " + admin.address().to_string() + ":" +
                       std::to_string(admin.port()) + ": " + describeError(error)};
    }
  }
  return acceptor_->local_endpoint();
}

std::optional<tcp::endpoint> RelayServer::adminEndpoint() const {
  if (!adminAcceptor_) return std::nullopt;
  boost::system::error_code error;
  const auto endpoint = adminAcceptor_->local_endpoint(error);
  if (error) return std::nullopt;
  return endpoint;
}

void RelayServer::start() {
  spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (acceptor_) asio::co_spawn(workers_.front()->io, acceptConnections(), logFailure("accept"));
  if (adminAcceptor_) asio::co_spawn(workers_.front()->io, acceptAdmin(), logFailure("admin"));
  refusalTimer_.emplace(workers_.front()->io);
  asio::co_spawn(workers_.front()->io, flushRefusals(), logFailure("refusal log"));
  for (auto& worker : workers_) {
    worker->thread = std::thread([this, &worker = *worker] {
      worker.io.run();
      {
        std::lock_guard guard(stopMutex_);
        worker.finished = true;
      }
      stopChanged_.notify_all();
    });
  }
}

// How a stop ends everything, whatever moment it comes at:
// - The accept loops (relay and admin) and the refusal timer live on the first worker. A wait of theirs that
// had
//   already completed when the stop arrived can no longer be cancelled, so both loops look at
//   `stopping_` (set by the same posted handler as the cancellation) before they wait again.
// - Every connection is in the session set of the worker that serves it, for as long as that
//   worker serves it; an adb-agent connection that moves to its tunnel's worker enters that
//   worker's set when it arrives there. A set that has been closed closes whatever enters it
//   later, so a connection accepted or moved after its worker's closeAll() still ends.
// - Once its own set is closed and its guard released, a worker returns from run() as soon as
//   its last handler has run. Work posted to it after that (a connection accepted or moved just
//   then) is never started; it is destroyed with the worker, which closes its socket.
// - Should anything escape this all the same, wait() stops the worker after the stop grace
//   rather than waiting forever, and says so.
void RelayServer::stop() {
  {
    std::lock_guard guard(stopMutex_);
    if (stopDeadline_) return;
    stopDeadline_ = std::chrono::steady_clock::now() + config_.stopGrace;
  }
  stopChanged_.notify_all();
  asio::post(workers_.front()->io, [this] {
    stopping_ = true;
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    if (adminAcceptor_) adminAcceptor_->close(ignored);
    if (adminRoom_) adminRoom_->cancel();
    if (refusalTimer_) refusalTimer_->cancel();
  });
  for (auto& worker : workers_) {
    asio::post(worker->io, [&worker = *worker] {
      worker.sessions.closeAll();
      worker.work.reset();
    });
  }
}

void RelayServer::wait() {
  {
    std::unique_lock lock(stopMutex_);
    const auto allFinished = [this] {
      return std::all_of(workers_.begin(), workers_.end(),
                         [](const auto& worker) { return worker->finished || !worker->thread.joinable(); });
    };
    stopChanged_.wait(lock, [&] { return stopDeadline_ || allFinished(); });
    if (stopDeadline_ && !stopChanged_.wait_until(lock, *stopDeadline_, allFinished)) {
      for (std::size_t index = 0; index < workers_.size(); ++index) {
        auto& worker = *workers_[index];
        if (worker.finished || !worker.thread.joinable()) continue;
        logEvent("stop-forced", {{"worker", std::to_string(index)}});
        stopForced_ = true;
        worker.io.stop();
      }
    }
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  refusals_.flush(RefusalLog::Clock::now(), true);
  if (spareDescriptor_ >= 0) ::close(std::exchange(spareDescriptor_, -1));
}

bool RelayServer::stopWasForced() const {
  std::lock_guard guard(stopMutex_);
  return stopForced_;
}

TokenList::Change RelayServer::replaceTokens(const TokenList& next) {
  auto change = tokens_.replace(next);
  accounts_.apply(tokens_.settings());
  registry_.setTokens(tokens_.digests());
  registry_.learnFromPeers();
  limiter_.closeTokens(change.removed);
  metrics_.reloaded(true);
  return change;
}

void RelayServer::replaceTls(std::shared_ptr<asio::ssl::context> tls) {
  std::lock_guard guard(tlsMutex_);
  if (tls_ && tls) tls_ = std::move(tls);
}

std::shared_ptr<asio::ssl::context> RelayServer::currentTls() {
  std::lock_guard guard(tlsMutex_);
  return tls_;
}

void RelayServer::drain() { limiter_.drain(); }

std::size_t RelayServer::openConnections() { return limiter_.open(); }

asio::awaitable<void> RelayServer::flushRefusals() {
  for (;;) {
    refusalTimer_->expires_after(config_.refusalFlushPeriod);
    auto [error] = co_await refusalTimer_->async_wait(awaitTuple);
    if (error || stopping_) co_return;
    refusals_.flush();
    memory_.observe(limiter_.open());
  }
}

asio::awaitable<void> RelayServer::acceptConnections() {
  std::size_t next = 0;
  for (;;) {
    // Connections are spread over the workers in turn; each lives on its worker to the end.
    Worker& worker = *workers_[next++ % workers_.size()];
    auto [error, accepted] = co_await acceptor_->async_accept(worker.io, awaitTuple);
    if (stopping_ || !acceptor_->is_open()) co_return;
    if (error == asio::error::no_descriptors && spareDescriptor_ >= 0) {
      // Out of descriptors all the same: the spare one takes the waiting connection off the
      // queue and closes it, so that the queue moves and the next accept can succeed.
      ::close(spareDescriptor_);
      const int waiting = ::accept(acceptor_->native_handle(), nullptr, nullptr);
      if (waiting >= 0) ::close(waiting);
      spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (error) {
      // Keep serving the rest.
      logEvent("accept-failed", {{"error", describeError(error)}});
      co_await pauseAfterFailedAccept();
      if (stopping_) co_return;
      continue;
    }
    tcp::socket socket(std::move(accepted));
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError) continue;
    // A proxy's connections count for their clients' addresses once their headers are read.
    const bool fromProxy = config_.proxyFrom && config_.proxyFrom->contains(peer.address());
    const int descriptor = socket.native_handle();
    auto slot =
        fromProxy ? limiter_.admitFromProxy(descriptor) : limiter_.admitAddress(peer.address(), descriptor);
    if (!slot) {
      // Refused before any TLS work, so a flood from one address costs little.
      refusals_.refused(clientAddress(peer.address(), config_.limits.connections.ipv6PrefixBits).text,
                        std::string(refusalRow(Refusal::connectionLimit).text));
      metrics_.refused(Refusal::connectionLimit);
      continue;
    }
    keepAlive(socket);
    // Tunnels carry adb's request/response traffic, where a small write held back by Nagle's
    // algorithm waits out the peer's delayed acknowledgement (tens of milliseconds per exchange).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker.io,
                   serveWithTls(std::move(socket), std::move(*slot), context_, worker.sessions, worker.agents,
                                currentTls(), fromProxy),
                   logFailure("connection"));
  }
}

// Admin connections are few and short: all of them are served on the first worker, in its
// session set, so a stop ends them like any other connection. At most the admin cap of them are
// open; beyond it the listener waits, and the kernel's queue holds newcomers without taking a
// descriptor from the public port.
asio::awaitable<void> RelayServer::acceptAdmin() {
  Worker& worker = *workers_.front();
  adminRoom_.emplace(worker.io);
  for (;;) {
    while (adminOpen_ >= std::max<std::size_t>(config_.adminLimits.maxConnections, 1)) {
      adminRoom_->expires_at(asio::steady_timer::time_point::max());
      co_await adminRoom_->async_wait(awaitTuple);
      if (stopping_) co_return;
    }
    auto [error, accepted] = co_await adminAcceptor_->async_accept(worker.io, awaitTuple);
    if (stopping_ || !adminAcceptor_->is_open()) co_return;
    if (error) {
      co_await pauseAfterFailedAccept();
      if (stopping_) co_return;
      continue;
    }
    ++adminOpen_;
    asio::co_spawn(worker.io,
                   serveAdmin(std::move(accepted), accounts_, metrics_, worker.sessions, config_.adminLimits),
                   [this, report = logFailure("admin connection")](const std::exception_ptr& failure) {
                     --adminOpen_;
                     adminRoom_->cancel();
                     report(failure);
                   });
  }
}

}  // namespace varnwick::relay_server
