#include "bench/capacity_anchor.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/coroutine.hpp"
#include "bench/capacity_tls.hpp"
#include "bench/road_measures.hpp"
#include "bench/road_paths.hpp"

namespace varnwick::bench::capacity {

namespace {
constexpr auto connectionLimit = std::chrono::seconds(10);
constexpr auto rateWindow = std::chrono::seconds(10);
const std::string healthRequest = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

}  // namespace

ProxyAnchor::ProxyAnchor(const testing::TestPki& pki, const testing::IssuedCertificate& certificate,
                         const std::filesystem::path& tokensFile) {
  const std::uint16_t backendPort = freePort();
  backend_ = std::make_unique<testing::ProgramProcess>(
      VARNWICK_BENCH_RELAY,
      std::vector<std::string>{"--plain", "--listen", "127.0.0.1:" + std::to_string(backendPort), "--tokens",
                               tokensFile.string(), "--threads", "1", "--proxy-from", "127.0.0.1/32"});
  if (!testing::waitForPort(backendPort))
    throw std::runtime_error("relay behind the proxy: " + backend_->standardError());
  port_ = freePort();
  proxy_ = startProxy(pki, certificate, port_, "127.0.0.1:" + std::to_string(backendPort));
}

ProxyAnchor::~ProxyAnchor() {
  proxy_.reset();
  backend_.reset();
}

namespace {

// Hands out source addresses so that none starts more than the budget in any 10 s.
class AddressPacer {
 public:
  struct Turn {
    std::optional<asio::ip::address_v4> address;
    Clock::time_point retryAt;  // when none has room: the moment the first one has
  };

  explicit AddressPacer(std::vector<asio::ip::address_v4> addresses)
      : addresses_(std::move(addresses)), starts_(addresses_.size()) {}

  Turn take(Clock::time_point now) {
    Turn turn{std::nullopt, Clock::time_point::max()};
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      const std::size_t index = (next_ + i) % addresses_.size();
      auto& starts = starts_[index];
      while (!starts.empty() && starts.front() <= now - rateWindow) starts.pop_front();
      if (starts.size() < static_cast<std::size_t>(connectionsPerAddressPer10s)) {
        starts.push_back(now);
        next_ = index + 1;
        turn.address = addresses_[index];
        return turn;
      }
      turn.retryAt = std::min(turn.retryAt, starts.front() + rateWindow);
    }
    return turn;
  }

 private:
  std::vector<asio::ip::address_v4> addresses_;
  std::vector<std::deque<Clock::time_point>> starts_;
  std::size_t next_ = 0;
};

asio::awaitable<void> connectBackToBack(const AnchorSetting& setting, asio::ssl::context& tls,
                                        AddressPacer& pacer, Clock::time_point end, LoadResult& tally) {
  const auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint proxy{asio::ip::address_v4::loopback(), setting.port};
  asio::steady_timer pause(executor);
  while (Clock::now() < end) {
    const auto turn = pacer.take(Clock::now());
    if (!turn.address) {
      pause.expires_at(std::min(turn.retryAt, end));
      co_await pause.async_wait(awaitTuple);
      continue;
    }
    TlsStream stream(executor, tls);
    try {
      SocketDeadline deadline(stream.next_layer(), connectionLimit);
      co_await openTls(stream, proxy, *turn.address);
      if (tally.session.empty()) tally.session = sessionSummary(stream);
      co_await asio::async_write(stream, asio::buffer(healthRequest), asio::use_awaitable);
      std::string answer;
      auto [error, size] = co_await asio::async_read(stream, asio::dynamic_buffer(answer, 4096), awaitTuple);
      // The proxy closes the connection behind its answer, with or without a TLS close notification.
      if (error && error != asio::error::eof && error != asio::ssl::error::stream_truncated)
        throw std::runtime_error("reading the answer: " + error.message());
      if (!answer.starts_with("HTTP/1.1 404"))
        throw std::runtime_error("the proxy answered \"" + answer.substr(0, answer.find('\r')) + "\"");
      ++tally.done;
    } catch (const std::exception& error) {
      tally.fail(error.what());
    }
  }
}

}  // namespace

LoadResult proxyConnections(const AnchorSetting& setting) {
  // Each thread paces its own share of the addresses, so no two threads share one.
  std::vector<AddressPacer> pacers;
  for (int t = 0; t < setting.clientThreads; ++t) {
    std::vector<asio::ip::address_v4> addresses;
    for (int a = t; a < setting.sourceAddresses; a += setting.clientThreads) {
      addresses.push_back(asio::ip::address_v4({127, 0, 4, static_cast<unsigned char>(1 + a)}));
    }
    pacers.emplace_back(std::move(addresses));
  }
  const auto end = Clock::now() + setting.duration;
  return runLoad(setting.clientThreads, setting.workersPerThread, setting.caFile, setting.groups,
                 [&](asio::ssl::context& tls, int thread, int, LoadResult& tally) {
                   return connectBackToBack(setting, tls, pacers[static_cast<std::size_t>(thread)], end,
                                            tally);
                 });
}

}  // namespace varnwick::bench::capacity
