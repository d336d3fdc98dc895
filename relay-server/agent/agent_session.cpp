#include "relay-server/agent/agent_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>

#include "base/coroutine.hpp"
#include "relay-server/agent/agent_line.hpp"
#include "relay-server/agent/agent_requests.hpp"
#include "relay-server/protocol/agent_messages.hpp"
#include "relay-server/shared/relay_log.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
using Kind = AgentFrames::Kind;

// The register must come within the handshake time: then the connection is dropped.
asio::awaitable<void> expireAfter(std::chrono::milliseconds limit, AgentLine& line) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [error] = co_await timer.async_wait(awaitTuple);
  if (!error) line.drop();
}

// The model the agent's register names; nothing, and a line in the log, when its first message
// is not the register of its device or does not come in time.
asio::awaitable<std::optional<std::string>> takeRegister(AgentLine& line, const Caller& caller,
                                                         std::chrono::milliseconds limit) {
  auto first = co_await (line.nextMessage() || expireAfter(limit, line));
  std::optional<std::string> model;
  const bool gotMessage = first.index() == 0 && std::get<0>(first).has_value();
  if (gotMessage && std::get<0>(first)->kind == Kind::text) {
    model = readRegister(std::get<0>(first)->payload, caller.target.deviceId);
  }
  if (!model) {
    logEvent("agent-refused", {{"peer", caller.peer},
                               {"token", caller.account->name()},
                               {"deviceId", caller.target.deviceId},
                               {"reason", gotMessage ? "not a register of this device" : "no register"}});
  }
  co_return model;
}

void logOffline(const Caller& caller, std::uint16_t port, std::chrono::steady_clock::time_point online,
                const char* why) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - online).count());
  logEvent("agent-offline", {{"peer", caller.peer},
                             {"token", caller.account->name()},
                             {"deviceId", caller.target.deviceId},
                             {"port", std::to_string(port)},
                             {"duration", std::string(seconds)},
                             {"reason", why}});
}

}  // namespace

// GCC 12 inlines the frame's allocation (Asio's aligned one) beside its class's own sized
// delete, which hands the block back the same way, and warns of a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> runAgentSession(DetachedConnection connection, AgentHolds holds, Caller caller,
                                      RelayContext& context, SessionSet& sessions, AgentWatch& agents) {
  const auto& limits = context.limits;
  const std::string& deviceId = caller.target.deviceId;
  const std::string token = caller.account->name();
  AgentLine line(std::move(connection), maxControlMessageBytes);
  AgentEnding& ending = *holds.ending;
  caller.ended = &ending.reason;
  // From here on a stop, a drain or a removed token drops the connection, also one that came
  // before this step.
  struct Reach {
    AgentEnding& ending;
    ~Reach() { ending.drop = {}; }
  } const reach{ending};
  ending.drop = [&line] { line.drop(); };
  const auto entry = sessions.add([&ending] { ending.end("relay-stopped"); });
  if (ending.reason.text != nullptr) line.drop();

  const auto model = co_await takeRegister(line, caller, limits.handshakeTimeout);
  if (!model) co_return;

  auto mailbox =
      std::make_shared<AgentMailbox>(co_await asio::this_coro::executor, limits.maxPendingPerToken);
  const auto port = context.registry.addAgent(caller.token, deviceId, mailbox);
  if (!port) {
    logEvent(
        "agent-refused",
        {{"peer", caller.peer}, {"token", token}, {"deviceId", deviceId}, {"reason", "no free remote port"}});
    co_return;
  }
  struct Offline {
    RelayContext& context;
    const Caller& caller;
    AgentMailbox& mailbox;
    ~Offline() {
      context.registry.removeAgent(caller.token, caller.target.deviceId, &mailbox);
      mailbox.close();
    }
  } offline{context, caller, *mailbox};

  const bool acknowledged = co_await line.send(Kind::text, registerAckText(*port));
  if (!acknowledged) co_return;
  const auto online = std::chrono::steady_clock::now();
  auto record = std::make_shared<AgentRecord>(AgentRecord{deviceId, *port, std::chrono::system_clock::now()});
  const auto listing = TokenAccount::list(caller.account, record);
  logEvent("agent-online", {{"peer", caller.peer},
                            {"token", token},
                            {"deviceId", deviceId},
                            {"model", *model},
                            {"port", std::to_string(*port)}});

  const char* why = "disconnected";
  const auto watched = agents.add(line, why);
  AgentRequests requests(line, *mailbox);
  // The requests' carrying refers to the line and the mailbox: it has ended before they go,
  // however the reading ends.
  std::exception_ptr failure;
  try {
    // The agent sends nothing after its register but pongs; whatever else comes is read and
    // dropped, so that the end of the connection is seen. (Read here rather than in a coroutine
    // of its own, whose frame each idle agent would hold.)
    for (;;) {
      const auto message = co_await line.nextMessage();
      if (!message) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  line.drop();
  co_await requests.stop();
  if (failure) std::rethrow_exception(failure);
  if (ending.reason.text != nullptr) why = ending.reason.text;
  logOffline(caller, *port, online, why);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace varnwick::relay_server
