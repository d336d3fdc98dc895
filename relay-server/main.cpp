// varnwick-relay: reads its options, tokens and certificate, serves until SIGTERM or SIGINT.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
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
  if (!listening) return fail("cannot listen on " + endpointText(config.listen) + ": " + listening.error().text, 1);

  // Signals arrive on this thread's own loop; the workers never see them.
  asio::io_context signals;
  asio::signal_set stopSignals(signals, SIGTERM, SIGINT);
  int received = 0;
  stopSignals.async_wait([&received](const boost::system::error_code&, int number) { received = number; });
  server.start();
  logEvent("relay-started",
           {{"listen", endpointText(*listening)}, {"transport", tls ? "tls" : "plain"},
            {"ports", std::to_string(config.ports.first) + "-" + std::to_string(config.ports.last)},
            {"threads", std::to_string(config.threads)}, {"tokens", std::to_string(tokenCount)}});
  signals.run();

  logEvent("relay-stopping", {{"signal", received == SIGTERM ? "SIGTERM" : "SIGINT"}});
  server.stop();
  server.wait();
  logEvent("relay-stopped");
  return 0;
}
