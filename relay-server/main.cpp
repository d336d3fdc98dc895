// varnwick-relay: reads its options, tokens and certificate and serves until SIGTERM or SIGINT
// (stop at once) or SIGUSR1 (drain, then stop); SIGHUP reloads the tokens and the certificate.
// With --check it stops after reading them, before it listens.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <iostream>

#include "base/coroutine.hpp"
#include "base/freed_buffers.hpp"
#include "relay-server/server/descriptor_budget.hpp"
#include "relay-server/server/options.hpp"
#include "relay-server/server/relay_server.hpp"
#include "relay-server/shared/relay_log.hpp"
#include "relay-server/tokens/token_list.hpp"
#include "relay-server/transport/server_tls.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace varnwick::relay_server;

namespace {

int fail(const std::string& text, int status) {
  std::cerr << "varnwick-relay: " << text << '\n';
  return status;
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

const char* signalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    default:
      return "signal";
  }
}

// Each part is read in full before it replaces the one in use; one that fails keeps the old one
// and says why, so a half-written file never leaves the relay without tokens or certificate.
void reload(RelayServer& server, const RelayOptions& options) {
  if (auto tokens = loadTokenList(options.tokens)) {
    const auto change = server.replaceTokens(*tokens);
    logEvent("tokens-reloaded", {{"tokens", std::to_string(tokens->size())},
                                 {"added", std::to_string(change.added)},
                                 {"removed", std::to_string(change.removed.size())}});
  } else {
    server.reloadFailed();
    logEvent("reload-failed", {{"part", "tokens"}, {"error", tokens.error().text}});
  }
  if (options.plain) return;
  if (auto tls = loadServerTls(options.certificate, options.key)) {
    server.replaceTls(*tls);
    logEvent("certificate-reloaded");
  } else {
    logEvent("reload-failed", {{"part", "certificate"}, {"error", tls.error().text}});
  }
}

enum class Ending { stop, drain };

// Answers signals until one ends the relay's normal life: SIGTERM or SIGINT (stop at once) or,
// unless a drain has begun already, SIGUSR1. SIGHUP reloads and goes on.
asio::awaitable<Ending> answerSignals(asio::signal_set& caught, RelayServer& server,
                                      const RelayOptions& options) {
  for (;;) {
    const auto [error, number] = co_await caught.async_wait(varnwick::awaitTuple);
    if (error) co_return Ending::stop;
    if (number == SIGHUP) {
      reload(server, options);
    } else if (number == SIGUSR1) {
      if (!server.draining()) co_return Ending::drain;
    } else {
      logEvent("relay-stopping", {{"signal", signalName(number)}});
      co_return Ending::stop;
    }
  }
}

// Waits, looking every 200 ms, until no connection is left or the drain's time is up.
asio::awaitable<void> finishDrain(RelayServer& server, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer check(co_await asio::this_coro::executor);
  for (;;) {
    check.expires_after(std::chrono::milliseconds(200));
    if (const auto [error] = co_await check.async_wait(varnwick::awaitTuple); error) co_return;
    const std::size_t open = server.openConnections();
    if (open == 0 || std::chrono::steady_clock::now() >= deadline) {
      logEvent("relay-stopping", {{"after", "drain"}, {"open", std::to_string(open)}});
      co_return;
    }
  }
}

// The relay's life after it started: until a stop signal, or until a drain has ended. Signals
// are still answered while the relay drains: SIGHUP reloads, SIGTERM stops at once.
asio::awaitable<void> serveUntilStopped(asio::signal_set& caught, RelayServer& server,
                                        const RelayOptions& options) {
  if (co_await answerSignals(caught, server, options) == Ending::stop) co_return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.drainTimeout).count();
  logEvent("relay-draining",
           {{"open", std::to_string(server.openConnections())}, {"timeout", std::to_string(seconds)}});
  server.drain();
  co_await (finishDrain(server, options.drainTimeout) || answerSignals(caught, server, options));
}

int runRelay(int argc, char** argv) {
  varnwick::keepFreedBuffersForReuse();
  auto options = parseRelayOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return fail(options.error().text, 2);
  if (options->help) {
    std::cout << relayUsage();
    return 0;
  }

  auto tokens = loadTokenList(options->tokens);
  if (!tokens) return fail(tokens.error().text, 1);
  std::shared_ptr<asio::ssl::context> tls;
  if (!options->plain) {
    auto loaded = loadServerTls(options->certificate, options->key);
    if (!loaded) return fail(loaded.error().text, 1);
    tls = *loaded;
  }
  if (options->check) {
    std::cout << "varnwick-relay: " << tokens->size() << (tokens->size() == 1 ? " token" : " tokens")
              << (tls ? ", certificate and key" : "") << " usable\n";
    return 0;
  }

  // Before the limits are taken: an open-files limit below them lowers --max-connections.
  if (const auto lowered = fitDescriptorBudget(options->config))
    logEvent("limits-lowered", {{"reason", *lowered}});
  const auto& config = options->config;
  const std::size_t tokenCount = tokens->size();
  RelayServer server(config, std::move(*tokens), tls);
  const auto listening = server.open();
  if (!listening && listening.error().text.starts_with("--admin")) return fail(listening.error().text, 1);
  if (!listening)
    return fail("cannot listen on " + endpointText(config.listen) + ": " + listening.error().text, 1);

  // Signals arrive on this thread's own loop; the workers never see them.
  asio::io_context signals;
  asio::signal_set caught(signals, SIGTERM, SIGINT);
  caught.add(SIGHUP);
  caught.add(SIGUSR1);
  asio::co_spawn(signals, serveUntilStopped(caught, server, *options), [](const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
  });
  server.start();
  logEvent("relay-started",
           {{"listen", endpointText(*listening)},
            {"transport", tls ? "tls" : "plain"},
            {"ports", std::to_string(config.ports.first) + "-" + std::to_string(config.ports.last)},
            {"threads", std::to_string(config.threads)},
            {"tokens", std::to_string(tokenCount)}});
  if (const auto admin = server.adminEndpoint())
    logEvent("admin-listening", {{"listen", endpointText(*admin)}});
  signals.run();

  server.stop();
  server.wait();
  logEvent("relay-stopped");
  return 0;
}

}  // namespace

// A failure nothing else answers (one that escaped the signal loop among them) ends the relay
// with its text on standard error, as a failure to start does.
int main(int argc, char** argv) {
  try {
    return runRelay(argc, argv);
  } catch (...) {
    return fail(varnwick::failureText(std::current_exception()), 1);
  }
}
