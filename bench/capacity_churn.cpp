#include "bench/capacity_churn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "base/coroutine.hpp"

namespace varnwick::bench::capacity {

namespace beast = boost::beast;

namespace {
// Bounds on each step: the agent's register, a device tunnel's join, a whole client tunnel.
constexpr auto registerLimit = std::chrono::seconds(20);
constexpr auto joinLimit = std::chrono::seconds(10);
constexpr auto tunnelLimit = std::chrono::seconds(10);

tcp::endpoint relayEndpoint(const LinkServer& relay) {
  return {asio::ip::address_v4::loopback(), relay.port};
}

}  // namespace

EchoAgent::EchoAgent(const LinkServer& relay, std::string deviceId)
    : relay_(relay),
      deviceId_(std::move(deviceId)),
      port_(registered_.get_future()),
      tls_(clientTls(relay.caFile, relay.groups)) {
  asio::co_spawn(io_, serve(),
                 reportFailure([this](const std::string& text) { noteFailure("agent link: " + text); }));
  thread_ = std::thread([this] { io_.run(); });
}

EchoAgent::~EchoAgent() {
  io_.stop();
  thread_.join();
}

std::uint16_t EchoAgent::remotePort(std::chrono::steady_clock::duration limit) {
  if (port_.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("the echo agent did not register in time");
  return port_.get();
}

std::string EchoAgent::firstFailure() const {
  std::lock_guard lock(mutex_);
  return firstFailure_;
}

void EchoAgent::noteFailure(const std::string& text) {
  ++failed_;
  std::lock_guard lock(mutex_);
  if (firstFailure_.empty()) firstFailure_ = text;
}

asio::awaitable<void> EchoAgent::serve() {
  const auto executor = co_await asio::this_coro::executor;
  WebSocket ws(executor, tls_);
  beast::flat_buffer buffer;
  try {
    SocketDeadline deadline(beast::get_lowest_layer(ws), registerLimit);
    co_await openWebSocket(ws, relayEndpoint(relay_), asio::ip::address_v4::loopback(),
                           "/?role=agent&deviceId=" + deviceId_ + "&token=" + relay_.token);
    ws.text(true);
    const std::string hello =
        nlohmann::json{{"type", "register"}, {"deviceId", deviceId_}, {"model", "capacity-echo"}}.dump();
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    co_await ws.async_read(buffer, asio::use_awaitable);
    const auto ack = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    buffer.consume(buffer.size());
    if (!ack.is_object() || ack.value("type", "") != "register-ack" || !ack.contains("remotePort"))
      throw std::runtime_error("the relay answered the register with " + ack.dump());
    registered_.set_value(ack["remotePort"].get<std::uint16_t>());
  } catch (...) {
    registered_.set_exception(std::current_exception());
    co_return;
  }
  for (;;) {
    auto [error, size] = co_await ws.async_read(buffer, awaitTuple);
    if (error) co_return;  // the relay stopped, or the bench ended the agent
    const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    buffer.consume(size);
    if (message.is_object() && message.value("type", "") == "tunnel-open") {
      asio::co_spawn(
          executor, echo(message.value("connId", "")),
          reportFailure([this](const std::string& text) { noteFailure("device tunnel: " + text); }));
    }
  }
}

asio::awaitable<void> EchoAgent::echo(std::string connId) {
  WebSocket ws(co_await asio::this_coro::executor, tls_);
  {
    SocketDeadline deadline(beast::get_lowest_layer(ws), joinLimit);
    co_await openWebSocket(
        ws, relayEndpoint(relay_), asio::ip::address_v4::loopback(),
        "/?role=adb-agent&deviceId=" + deviceId_ + "&connId=" + connId + "&token=" + relay_.token);
  }
  ++joined_;
  beast::flat_buffer buffer;
  for (;;) {
    // The client's end drops this side too: that is how every device tunnel here ends.
    auto [error, size] = co_await ws.async_read(buffer, awaitTuple);
    if (error) co_return;
    auto [writeError, written] = co_await ws.async_write(buffer.data(), awaitTuple);
    if (writeError) co_return;
    buffer.consume(size);
  }
}

namespace {

asio::awaitable<void> openTunnels(const ChurnSetting& setting, asio::ssl::context& tls,
                                  asio::ip::address_v4 source, Clock::time_point end, LoadResult& tally) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string target =
      "/?role=adb-client&port=" + std::to_string(setting.remotePort) + "&token=" + setting.relay.token;
  beast::flat_buffer buffer;
  for (long n = 0; Clock::now() < end; ++n) {
    const std::string payload = "capacity tunnel " + std::to_string(n) + " from " + source.to_string();
    WebSocket ws(executor, tls);
    const auto start = Clock::now();
    try {
      SocketDeadline deadline(beast::get_lowest_layer(ws), tunnelLimit);
      co_await openWebSocket(ws, relayEndpoint(setting.relay), source, target);
      if (tally.session.empty()) tally.session = sessionSummary(ws.next_layer());
      co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (beast::buffers_to_string(buffer.data()) != payload)
        throw std::runtime_error("the echo differs from what was sent");
      tally.setUpMs.values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++tally.done;
    } catch (const std::exception& error) {
      tally.fail(error.what());
    }
    // Dropped, not closed: a close frame on a tunnel is a protocol error to the relay.
    drop(ws);
  }
}

}  // namespace

LoadResult churnTunnels(const ChurnSetting& setting) {
  const auto end = Clock::now() + setting.duration;
  return runLoad(
      setting.clientThreads, setting.workersPerThread, setting.relay.caFile, setting.relay.groups,
      [&](asio::ssl::context& tls, int thread, int worker, LoadResult& tally) {
        // Each worker from an address of its own, so that the closed connections waiting
        // out TIME_WAIT spread over several address pairs.
        const asio::ip::address_v4 source(
            {127, 0, 3, static_cast<unsigned char>(1 + thread * setting.workersPerThread + worker)});
        return openTunnels(setting, tls, source, end, tally);
      });
}

}  // namespace varnwick::bench::capacity
