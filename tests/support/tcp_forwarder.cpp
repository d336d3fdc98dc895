#include "tests/support/tcp_forwarder.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "base/coroutine.hpp"

namespace varnwick::testing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

const auto reportFailure = printFailure("tcp forwarder");

// One direction: read a chunk, write it whole, only then read again.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    const auto [readError, count] = co_await from.async_read_some(asio::buffer(chunk), awaitTuple);
    if (readError) co_return;
    const auto [writeError, written] =
        co_await asio::async_write(to, asio::buffer(chunk.data(), count), awaitTuple);
    if (writeError) co_return;
  }
}

using Clock = std::chrono::steady_clock;

// One direction of a long link: bytes read now are written `delay` later (and never before
// `opensAt`), in order. Reading pauses while 1 MiB is in transit.
class DelayedDirection {
 public:
  DelayedDirection(tcp::socket& from, tcp::socket& to, Clock::duration delay, Clock::time_point opensAt)
      : from_(from),
        to_(to),
        delay_(delay),
        opensAt_(opensAt),
        receiverNap_(from.get_executor()),
        delivererNap_(from.get_executor()) {}

  // Ends once everything read before the source's end has been written, or on an error.
  asio::awaitable<void> run() { co_await (receive() || deliver()); }

 private:
  static constexpr std::size_t inTransitLimit = 1 << 20;

  struct Parcel {
    Clock::time_point due;
    std::string bytes;
  };

  asio::awaitable<void> receive() {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      while (inTransit_ >= inTransitLimit) {
        if (!co_await nap(receiverNap_, Clock::time_point::max())) co_return;
      }
      const auto [error, count] = co_await from_.async_read_some(asio::buffer(chunk), awaitTuple);
      if (error) {
        ended_ = true;
        delivererNap_.cancel();
        // Stays until the delivery of what was read ends the direction.
        while (co_await nap(receiverNap_, Clock::time_point::max())) {
        }
        co_return;
      }
      parcels_.push_back({std::max(Clock::now(), opensAt_) + delay_, std::string(chunk.data(), count)});
      inTransit_ += count;
      delivererNap_.cancel();
    }
  }

  asio::awaitable<void> deliver() {
    for (;;) {
      if (parcels_.empty() && ended_) co_return;
      if (parcels_.empty() || Clock::now() < parcels_.front().due) {
        const auto until = parcels_.empty() ? Clock::time_point::max() : parcels_.front().due;
        if (!co_await nap(delivererNap_, until)) co_return;
        continue;
      }
      const Parcel parcel = std::move(parcels_.front());
      parcels_.pop_front();
      const auto [error, written] = co_await asio::async_write(to_, asio::buffer(parcel.bytes), awaitTuple);
      if (error) co_return;
      inTransit_ -= parcel.bytes.size();
      receiverNap_.cancel();
    }
  }

  // Sleeps until `until` or until the other half has news; false once the direction is being
  // ended from outside.
  static asio::awaitable<bool> nap(asio::steady_timer& timer, Clock::time_point until) {
    timer.expires_at(until);
    co_await timer.async_wait(awaitTuple);
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

  tcp::socket& from_;
  tcp::socket& to_;
  Clock::duration delay_;
  Clock::time_point opensAt_;
  asio::steady_timer receiverNap_;
  asio::steady_timer delivererNap_;
  std::deque<Parcel> parcels_;
  std::size_t inTransit_ = 0;
  bool ended_ = false;
};

asio::awaitable<void> join(tcp::socket client, tcp::endpoint target, Clock::duration delay) {
  // The client's first bytes would only have left after the handshake's round trip.
  const auto opensAt = Clock::now() + 2 * delay;
  tcp::socket server(client.get_executor());
  const auto [connectError] = co_await server.async_connect(target, awaitTuple);
  if (connectError) co_return;  // the client sees its connection close
  try {
    if (delay == Clock::duration::zero()) {
      co_await (pump(client, server) || pump(server, client));
    } else {
      // The link's own sockets add no wait of their own to the delay being played.
      client.set_option(tcp::no_delay(true));
      server.set_option(tcp::no_delay(true));
      DelayedDirection outward(client, server, delay, opensAt);
      DelayedDirection inward(server, client, delay, opensAt);
      co_await (outward.run() || inward.run());
    }
  } catch (const boost::system::system_error&) {
    // The direction still running was interrupted; the connection is over either way.
  }
  boost::system::error_code ignored;
  client.close(ignored);
  server.close(ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, tcp::endpoint target, Clock::duration delay,
                                 std::atomic<int>& accepted) {
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(awaitTuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    ++accepted;
    asio::co_spawn(acceptor.get_executor(), join(std::move(client), target, delay), reportFailure);
  }
}

}  // namespace

TcpForwarder::TcpForwarder(std::uint16_t listenPort, tcp::endpoint target,
                           std::chrono::milliseconds oneWayDelay)
    : acceptor_(io_), target_(std::move(target)), oneWayDelay_(oneWayDelay) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), listenPort);
  acceptor_.open(endpoint.protocol());
  // A relay program that listened here a moment ago may leave connections in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(acceptor_, target_, oneWayDelay_, accepted_), reportFailure);
  thread_ = std::thread([this] { io_.run(); });
}

TcpForwarder::~TcpForwarder() {
  // Stopping the loop and destroying it destroys every connection's coroutine and its sockets.
  io_.stop();
  thread_.join();
}

}  // namespace varnwick::testing
