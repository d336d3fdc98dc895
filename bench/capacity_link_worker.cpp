// The worker process's side of the link fleet: opens its links with a bounded number of
// registrations in flight, then holds them idle until its standard input ends.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <iostream>
#include <istream>
#include <nlohmann/json.hpp>

#include "base/coroutine.hpp"
#include "bench/capacity_links.hpp"
#include "bench/capacity_tls.hpp"

namespace varnwick::bench::capacity {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Registrations in flight at a time: enough to keep the relay busy, few enough that none waits
// near the relay's handshake time-out behind the others.
constexpr int openersPerWorker = 48;
constexpr auto registerLimit = std::chrono::seconds(20);
// A worker whose parent neither ends it nor dies (which closes its input) stops by itself.
constexpr auto workerLifetime = std::chrono::minutes(20);

struct AgentLink {
  AgentLink(const asio::any_io_executor& executor, asio::ssl::context& tls) : ws(executor, tls) {}
  WebSocket ws;
  beast::flat_buffer buffer;
};

struct WorkerState {
  tcp::endpoint relay;
  std::string token;
  int first = 0;
  int count = 0;
  int next = 0;
  int openersLeft = 0;
  long registered = 0;
  long failed = 0;
  std::string firstError;
  LinkCensus census;
  std::vector<std::shared_ptr<AgentLink>> links;
};

void say(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;  // the parent is gone; the closed input ends the worker
    done += static_cast<std::size_t>(n);
  }
}

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Opens the link as a sharing machine does: the upgrade in the role agent, then the register,
// answered by register-ack with the device's remote port.
asio::awaitable<void> registerLink(AgentLink& link, const WorkerState& state, int index) {
  const std::string deviceId = "capacity-" + std::to_string(index);
  SocketDeadline deadline(beast::get_lowest_layer(link.ws), registerLimit);
  co_await openWebSocket(link.ws, state.relay, asio::ip::address_v4::loopback(),
                         "/?role=agent&deviceId=" + deviceId + "&token=" + state.token);
  link.ws.text(true);
  const std::string hello =
      nlohmann::json{{"type", "register"}, {"deviceId", deviceId}, {"model", "capacity-bench"}}.dump();
  co_await link.ws.async_write(asio::buffer(hello), asio::use_awaitable);
  co_await link.ws.async_read(link.buffer, asio::use_awaitable);
  const auto text = beast::buffers_to_string(link.buffer.data());
  link.buffer.consume(link.buffer.size());
  const auto ack = nlohmann::json::parse(text, nullptr, false);
  if (!ack.is_object() || ack.value("type", "") != "register-ack" || !ack.contains("remotePort"))
    throw std::runtime_error("the relay answered the register with " + text);
}

// Reads until the link ends: the relay sends an idle agent nothing but pings, which Beast
// answers inside the read.
asio::awaitable<void> holdIdle(std::shared_ptr<AgentLink> link, WorkerState& state) {
  link->ws.control_callback([&state](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++state.census.pings;
  });
  ++state.census.alive;
  for (;;) {
    auto [error, size] = co_await link->ws.async_read(link->buffer, awaitTuple);
    if (error) break;
    link->buffer.consume(size);
  }
  --state.census.alive;
}

const auto reportFailure = printFailure("link worker");

asio::awaitable<void> openLinks(WorkerState& state, asio::ssl::context& tls) {
  const auto executor = co_await asio::this_coro::executor;
  while (state.next < state.count) {
    const int index = state.first + state.next++;
    auto link = std::make_shared<AgentLink>(executor, tls);
    try {
      co_await registerLink(*link, state, index);
    } catch (const std::exception& error) {
      if (state.failed++ == 0) state.firstError = oneLine(error.what());
      continue;
    }
    ++state.registered;
    state.links.push_back(link);
    asio::co_spawn(executor, holdIdle(link, state), reportFailure);
  }
}

// Answers "census" with "census ALIVE PINGS"; anything else, or the end of the input, ends the
// worker.
asio::awaitable<void> obeyParent(WorkerState& state, asio::io_context& io) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  asio::streambuf lines(4096);
  for (;;) {
    auto [error, size] = co_await asio::async_read_until(input, lines, '\n', awaitTuple);
    if (error) break;
    std::string line;
    std::istream text(&lines);
    std::getline(text, line);
    if (line != "census") break;
    say("census " + std::to_string(state.census.alive) + " " + std::to_string(state.census.pings));
  }
  for (auto& link : state.links) drop(link->ws);
  io.stop();
}

}  // namespace

int runLinkWorker(const std::vector<std::string>& arguments) {
  if (arguments.size() != 6) {
    std::cerr << "link worker: expected PORT CA-FILE TOKEN FIRST COUNT GROUPS (empty: the machine's)\n";
    return 2;
  }
  // One thread: Asio may leave out its locking. Declared first, so that the links, which use
  // it, are gone before it is.
  asio::io_context io(1);
  WorkerState state;
  state.relay = {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(arguments[0]))};
  state.token = arguments[2];
  state.first = std::stoi(arguments[3]);
  state.count = std::stoi(arguments[4]);
  auto tls = clientTls(arguments[1], arguments[5]);

  asio::steady_timer lifetime(io, workerLifetime);
  lifetime.async_wait([&io](const boost::system::error_code& error) {
    if (!error) io.stop();
  });
  state.openersLeft = std::min(openersPerWorker, std::max(1, state.count));
  for (int i = 0; i < state.openersLeft; ++i) {
    asio::co_spawn(io, openLinks(state, tls), [&state](const std::exception_ptr& failure) {
      reportFailure(failure);
      if (--state.openersLeft == 0) {
        say("opened " + std::to_string(state.registered) + " " + std::to_string(state.failed) + " " +
            state.firstError);
      }
    });
  }
  asio::co_spawn(io, obeyParent(state, io), reportFailure);
  io.run();
  return 0;
}

}  // namespace varnwick::bench::capacity
