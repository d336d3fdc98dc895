#include "relay-server/relay_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay-server/connection.hpp"
#include "relay-server/relay_log.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// Refusals of one address are written at most once per this time.
constexpr std::chrono::seconds refusalInterval{10};

// The TLS context of a connection lives as long as the connection, also after a reload put
// another one in its place for new connections.
asio::awaitable<void> serveWithTls(tcp::socket socket, ConnectionLimiter::Slot slot, RelayContext& context,
                                   SessionSet& sessions, std::shared_ptr<asio::ssl::context> tls) {
  co_await serveConnection(std::move(socket), std::move(slot), context, sessions, tls.get());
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

auto reportFailure(const char* what) {
  return [what](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logEvent("internal-error", {{"in", what}, {"error", error.what()}});
    }
  };
}

}  // namespace

RelayServer::RelayServer(RelayConfig config, TokenList tokens, std::shared_ptr<asio::ssl::context> tls)
    : config_(std::move(config)),
      tokens_(std::move(tokens)),
      tls_(std::move(tls)),
      refusals_(refusalInterval),
      limiter_(config_.limits.connections),
      registry_(config_.ports, config_.limits.maxPendingPerToken),
      context_{config_.limits, tokens_, registry_, limiter_} {
  for (std::size_t index = 0; index < std::max<std::size_t>(config_.threads, 1); ++index) {
    workers_.push_back(std::make_unique<Worker>());
  }
}

RelayServer::~RelayServer() {
  stop();
  wait();
}

Result<tcp::endpoint> RelayServer::open() {
  boost::system::error_code error;
  acceptor_.emplace(workers_.front()->io);
  acceptor_->open(config_.listen.protocol(), error);
  if (!error) acceptor_->set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_->bind(config_.listen, error);
  if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    acceptor_.reset();
    return ErrorText{describeError(error)};
  }
  return acceptor_->local_endpoint();
}

void RelayServer::start() {
  if (acceptor_) asio::co_spawn(workers_.front()->io, acceptConnections(), reportFailure("accept"));
  refusalTimer_.emplace(workers_.front()->io);
  asio::co_spawn(workers_.front()->io, flushRefusals(), reportFailure("refusal log"));
  for (auto& worker : workers_) {
    worker->thread = std::thread([&io = worker->io] { io.run(); });
  }
}

void RelayServer::stop() {
  if (acceptor_) {
    asio::post(workers_.front()->io, [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    });
  }
  asio::post(workers_.front()->io, [this] {
    if (refusalTimer_) refusalTimer_->cancel();
  });
  // Each worker ends its own connections; its io_context then runs out of work and returns.
  for (auto& worker : workers_) {
    asio::post(worker->io, [&worker = *worker] {
      worker.sessions.closeAll();
      worker.work.reset();
    });
  }
}

void RelayServer::wait() {
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  refusals_.flush(RefusalLog::Clock::now(), true);
}

TokenList::Change RelayServer::replaceTokens(const TokenList& next) {
  auto change = tokens_.replace(next);
  limiter_.closeTokens(change.removed);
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
    refusalTimer_->expires_after(std::chrono::seconds(1));
    auto [error] = co_await refusalTimer_->async_wait(awaitTuple);
    if (error) co_return;
    refusals_.flush();
  }
}

asio::awaitable<void> RelayServer::acceptConnections() {
  std::size_t next = 0;
  for (;;) {
    // Connections are spread over the workers in turn; each lives on its worker to the end.
    Worker& worker = *workers_[next++ % workers_.size()];
    auto [error, accepted] = co_await acceptor_->async_accept(worker.io, awaitTuple);
    if (!acceptor_->is_open()) co_return;
    if (error) {
      // Out of descriptors, mostly: pause rather than spin, and keep serving the rest.
      logEvent("accept-failed", {{"error", describeError(error)}});
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(awaitTuple);
      continue;
    }
    tcp::socket socket(std::move(accepted));
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError) continue;
    auto slot = limiter_.admitAddress(peer.address());
    if (!slot) {
      // Refused before any TLS work, so a flood from one address costs little.
      refusals_.refused(peer.address().to_string(), "connection limit");
      continue;
    }
    keepAlive(socket);
    // Tunnels carry adb's request/response traffic, where a small write held back by Nagle's
    // algorithm waits out the peer's delayed acknowledgement (tens of milliseconds per exchange).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker.io,
                   serveWithTls(std::move(socket), std::move(*slot), context_, worker.sessions, currentTls()),
                   reportFailure("connection"));
  }
}

}  // namespace varnwick::relay_server
