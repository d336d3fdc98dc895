#include "share/own_device_conversation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/coroutine.hpp"
#include "share/adb_request_reader.hpp"
#include "share/own_device_listing.hpp"
#include "share/request_allow_list.hpp"

namespace varnwick::share {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view okay = "OKAY";
constexpr std::string_view fail = "FAIL";

// Four hexadecimal digits of length, then the text: how both sides frame their texts.
std::string lengthPrefixed(std::string_view text) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zx", text.size());
  return digits + std::string(text);
}

class Conversation {
 public:
  Conversation(relay::TunnelStream& relay, tcp::socket& adbServer, const tcp::endpoint& adbEndpoint,
               const std::string& serial, const control::ControlState& state)
      : relay_(relay), adb_(adbServer), adbEndpoint_(adbEndpoint), serial_(serial), state_(state) {}

  asio::awaitable<bool> run() {
    // Before the switch to the device the adb server answers one request and closes, except
    // for the transport request, after which the connection leads to the device.
    const auto text = co_await nextRequest(longestHostRequest);
    if (!text) co_return false;
    const auto verdict = judgeHostRequest(*text, serial_);
    if (const auto* refused = std::get_if<RefusedRequest>(&verdict)) co_return co_await refuse(*refused);
    const auto& request = std::get<PassedRequest>(verdict);
    // Each co_await stands alone: GCC 12 mishandles one inside a condition of && or ||.
    if (request.onlyForTransportId) {
      const auto ownId = co_await ownTransportId();
      if (ownId != request.onlyForTransportId) co_return co_await refuse(RefusedRequest::otherDevice);
    }
    std::string forwarded = lengthPrefixed(request.request);
    if (!co_await toServer(std::move(forwarded))) co_return false;
    switch (request.answer) {
      case AnswerShape::text:
        co_await passAnswer(false);
        co_return false;
      case AnswerShape::listing:
        co_await passAnswer(true);
        co_return false;
      case AnswerShape::tracking:
        co_await whileRelayWaits(&Conversation::passTracking);
        co_return false;
      case AnswerShape::waiting:
        co_await whileRelayWaits(&Conversation::passWaiting);
        co_return false;
      case AnswerShape::transport:
      case AnswerShape::transportWithId:
        break;
    }
    if (!co_await passSwitch(request.answer == AnswerShape::transportWithId)) co_return false;

    const auto service = co_await nextRequest(longestServiceRequest);
    if (!service) co_return false;
    if (const auto refused = judgeServiceRequest(*service, serial_)) co_return co_await refuse(*refused);
    // What came behind the request is the start of the service's own stream.
    std::string opening = lengthPrefixed(*service) + pending_;
    const bool sent = co_await toServer(std::move(opening));
    pending_.clear();
    co_return sent;
  }

 private:
  // The next request's text; nothing when the relay side ended or the request was refused.
  asio::awaitable<std::optional<std::string>> nextRequest(std::size_t longest) {
    for (;;) {
      const auto read = readAdbRequest(pending_, longest);
      switch (read.outcome) {
        case AdbRequestRead::Outcome::complete: {
          std::string text(read.text);
          pending_.erase(0, read.size);
          co_return text;
        }
        case AdbRequestRead::Outcome::malformed:
          co_await refuse(RefusedRequest::malformed);
          co_return std::nullopt;
        case AdbRequestRead::Outcome::tooLong:
          co_await refuse(RefusedRequest::tooLong);
          co_return std::nullopt;
        case AdbRequestRead::Outcome::incomplete:
          break;
      }
      if (!co_await relay_.receive(pending_)) co_return std::nullopt;
    }
  }

  // Answers FAIL as the adb server would, so the remote adb prints the text; always false.
  asio::awaitable<bool> refuse(RefusedRequest kind) {
    state_.appendLog(serial_ + ": 已拒绝远程 ADB 请求：" + std::string(refusedRequestName(kind)));
    const std::string answer = std::string(fail) + lengthPrefixed(refusalText(kind));
    co_await relay_.send(answer);
    co_return false;
  }

  asio::awaitable<bool> toServer(std::string bytes) {
    const auto [error, written] = co_await asio::async_write(adb_, asio::buffer(bytes), awaitTuple);
    co_return !error;
  }

  static asio::awaitable<std::optional<std::string>> readExactly(tcp::socket& socket, std::size_t size) {
    std::string bytes(size, '\0');
    const auto [error, read] = co_await asio::async_read(socket, asio::buffer(bytes), awaitTuple);
    if (error) co_return std::nullopt;
    co_return bytes;
  }

  // A length-prefixed text from the server; nothing when it ended or broke the format.
  static asio::awaitable<std::optional<std::string>> readText(tcp::socket& socket) {
    const auto digits = co_await readExactly(socket, 4);
    if (!digits) co_return std::nullopt;
    unsigned length = 0;
    const auto [end, error] = std::from_chars(digits->data(), digits->data() + 4, length, 16);
    if (error != std::errc{} || end != digits->data() + 4) co_return std::nullopt;
    co_return co_await readExactly(socket, length);
  }

  // OKAY or FAIL from the server: FAIL and its message are passed on at once. True for OKAY.
  asio::awaitable<bool> okayFromServer() {
    const auto status = co_await readExactly(adb_, 4);
    if (!status) co_return false;
    if (*status == fail) {
      const auto message = co_await readText(adb_);
      if (message) {
        const std::string answer = std::string(fail) + lengthPrefixed(*message);
        co_await relay_.send(answer);
      }
      co_return false;
    }
    // Anything else is not the adb server's protocol, and goes no further.
    co_return *status == okay;
  }

  asio::awaitable<void> passAnswer(bool ownDeviceOnly) {
    if (!co_await okayFromServer()) co_return;
    const auto text = co_await readText(adb_);
    if (!text) co_return;
    const std::string answer =
        std::string(okay) + lengthPrefixed(ownDeviceOnly ? ownDeviceLines(*text, serial_) : *text);
    co_await relay_.send(answer);
  }

  asio::awaitable<bool> passSwitch(bool withTransportId) {
    if (!co_await okayFromServer()) co_return false;
    std::string answer(okay);
    if (withTransportId) {
      const auto id = co_await readExactly(adb_, 8);
      if (!id) co_return false;
      answer += *id;
    }
    co_return co_await relay_.send(answer);
  }

  // Every update of the listing, filtered and its length written anew, until either side ends.
  asio::awaitable<void> passTracking() {
    if (!co_await okayFromServer()) co_return;
    if (!co_await relay_.send(okay)) co_return;
    for (;;) {
      const auto update = co_await readText(adb_);
      if (!update) co_return;
      const std::string filtered = lengthPrefixed(ownDeviceLines(*update, serial_));
      if (!co_await relay_.send(filtered)) co_return;
    }
  }

  // The server's OKAY to the request, then its OKAY (or FAIL) once the device is ready.
  asio::awaitable<void> passWaiting() {
    if (!co_await okayFromServer()) co_return;
    if (!co_await relay_.send(okay)) co_return;
    const bool ready = co_await okayFromServer();
    if (ready) co_await relay_.send(okay);
    co_return;
  }

  // Runs an answer that may take long beside the relay side, which has nothing to say meanwhile:
  // its end, or anything it sends, ends the conversation.
  asio::awaitable<void> whileRelayWaits(asio::awaitable<void> (Conversation::*answer)()) {
    try {
      co_await ((this->*answer)() || relayEnds());
    } catch (const boost::system::system_error&) {
      // One side interrupted while the other finished; the conversation has ended either way.
    }
  }

  asio::awaitable<void> relayEnds() {
    std::string ignored;
    co_await relay_.receive(ignored);
  }

  // The transport id the adb server gives the tunnel's device, asked on a connection of its own.
  asio::awaitable<std::optional<std::uint64_t>> ownTransportId() {
    tcp::socket asking(co_await asio::this_coro::executor);
    const auto [connectError] = co_await asking.async_connect(adbEndpoint_, awaitTuple);
    if (connectError) co_return std::nullopt;
    const std::string request = lengthPrefixed("host:devices-l");
    const auto [writeError, written] = co_await asio::async_write(asking, asio::buffer(request), awaitTuple);
    if (writeError) co_return std::nullopt;
    const auto status = co_await readExactly(asking, 4);
    if (status != okay) co_return std::nullopt;
    const auto listing = co_await readText(asking);
    if (!listing) co_return std::nullopt;
    co_return listedTransportId(*listing, serial_);
  }

  relay::TunnelStream& relay_;
  tcp::socket& adb_;
  const tcp::endpoint& adbEndpoint_;
  const std::string& serial_;
  const control::ControlState& state_;
  // What the relay sent that no request has taken yet.
  std::string pending_;
};

}  // namespace

asio::awaitable<bool> talkForOwnDevice(relay::TunnelStream& relay, tcp::socket& adbServer,
                                       const tcp::endpoint& adbEndpoint, const std::string& serial,
                                       const control::ControlState& state) {
  Conversation conversation(relay, adbServer, adbEndpoint, serial, state);
  co_return co_await conversation.run();
}

}  // namespace varnwick::share
