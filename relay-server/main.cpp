// varnwick-relay: reads its options, tokens and certificate and serves until SIGTERM or SIGINT
// (stop at once) or SIGUSR1 (drain, then stop); SIGHUP reloads the tokens and the certificate.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <functional>
#include <iostream>

#include "relay-server/relay_log.hpp"
#include "relay-server/relay_options.hpp"
#include "relay-server/relay_server.hpp"
#include "relay-server/server_tls.hpp"
#include "relay-server/token_list.hpp"

namespace asio = boost::asio;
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

}  // namespace

int main(int argc, char** argv) {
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

  const auto& config = options->config;
  const std::size_t tokenCount = tokens->size();
  RelayServer server(config, std::move(*tokens), tls);
  const auto listening = server.open();
  if (!listening)
    return fail("cannot listen on " + endpointText(config.listen) + ": " + listening.error().text, 1);

  // Signals arrive on this thread's own loop; the workers never see them.
  asio::io_context signals;
  asio::signal_set caught(signals, SIGTERM, SIGINT);
  caught.add(SIGHUP);
  caught.add(SIGUSR1);
  asio::steady_timer drainCheck(signals);
  std::chrono::steady_clock::time_point drainDeadline;
  std::string stopping;

  std::function<void()> watchDrain = [&] {
    drainCheck.expires_after(std::chrono::milliseconds(200));
    drainCheck.async_wait([&](const boost::system::error_code& error) {
      if (error) return;
      const std::size_t open = server.openConnections();
      if (open == 0 || std::chrono::steady_clock::now() >= drainDeadline) {
        stopping = "drained";
        logEvent("relay-stopping", {{"after", "drain"}, {"open", std::to_string(open)}});
        caught.cancel();
        return;
      }
      watchDrain();
    });
  };
  std::function<void()> awaitSignal = [&] {
    caught.async_wait([&](const boost::system::error_code& error, int number) {
      if (error) return;
      if (number == SIGHUP) {
        reload(server, *options);
      } else if (number == SIGUSR1) {
        if (!server.draining()) {
          logEvent("relay-draining",
                   {{"open", std::to_string(server.openConnections())},
                    {"timeout",
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::seconds>(options->drainTimeout).count())}});
          server.drain();
          drainDeadline = std::chrono::steady_clock::now() + options->drainTimeout;
          watchDrain();
        }
      } else {
        stopping = signalName(number);
        logEvent("relay-stopping", {{"signal", stopping}});
        drainCheck.cancel();
        return;
      }
      awaitSignal();
    });
  };
  awaitSignal();
  server.start();
  logEvent("relay-started",
           {{"listen", endpointText(*listening)},
            {"transport", tls ? "tls" : "plain"},
            {"ports", std::to_string(config.ports.first) + "-" + std::to_string(config.ports.last)},
            {"threads", std::to_string(config.threads)},
            {"tokens", std::to_string(tokenCount)}});
  signals.run();

  server.stop();
  server.wait();
  logEvent("relay-stopped");
  return 0;
}
