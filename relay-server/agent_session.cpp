/*
 * Runs one agent's connection from its register message to its end. The register must name the
 * device of the upgrade request; the device then gets a port and a mailbox in the registry, and
 * the ack is written. After that two coroutines share the socket: discardIncoming reads, and
 * sendRequests writes the texts that other connections put into the mailbox. Either one ending
 * brings the other down, by closing the mailbox or dropping the connection.
 */
#include "relay-server/agent_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "relay-server/relay_log.hpp"
#include "relay-server/relay_streams.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// The agent sends nothing after its register; whatever comes is read and dropped so that
// pongs and the end of the connection are seen.
template <class WebSocket>
asio::awaitable<void> discardIncoming(WebSocket& ws, AgentMailbox& mailbox, const char*& why) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await ws.async_read(buffer, awaitTuple);
    if (error) {
      // Set before the mailbox is closed, and kept as the logged reason unless something outside
      // the session ended the connection.
      why = error == beast::error::timeout ? "timed-out" : "disconnected";
      break;
    }
    // async_read appends to the buffer, so without this it would grow with every message dropped.
    buffer.consume(size);
  }
  // Ends sendRequests as well, whether or not its wait honours cancellation.
  mailbox.close();
}

// The connection's only writer once the ack is out; a WebSocket stream allows one message write at
// a time, so further messages must go through the mailbox too.
template <class WebSocket>
asio::awaitable<void> sendRequests(WebSocket& ws, AgentMailbox& mailbox) {
  for (;;) {
    auto [error, text] = co_await mailbox.async_receive(awaitTuple);
    if (error) break;
    auto [writeError, written] = co_await ws.async_write(asio::buffer(text), awaitTuple);
    if (writeError) break;
  }
  // Ends the read that discardIncoming is waiting in, which may otherwise last as long as the
  // agent answers pings.
  dropConnection(ws);
}

}  // namespace

// An empty string and nothing differ here: a register without a model is accepted with an empty
// one, while a model that is not a string refuses the register.
std::optional<std::string> readRegister(std::string_view text, const std::string& deviceId) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object either, so this one test
  // covers both.
  if (!message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  const auto device = message.find("deviceId");
  if (type == message.end() || *type != "register") return std::nullopt;
  if (device == message.end() || !device->is_string() || device->get<std::string>() != deviceId) {
    return std::nullopt;
  }
  const auto model = message.find("model");
  if (model == message.end()) return std::string();
  if (!model->is_string()) return std::nullopt;
  return model->get<std::string>();
}

std::string registerAckText(std::uint16_t remotePort) {
  return nlohmann::json{{"remotePort", remotePort}, {"type", "register-ack"}}.dump();
}

// serveUpgrade puts this text into the agent's mailbox; the device side then names the same connId
// in its own upgrade request, by which joinTunnel finds the waiting tunnel.
std::string tunnelOpenText(const std::string& connId) {
  return nlohmann::json{{"connId", connId}, {"type", "tunnel-open"}}.dump();
}

// Expects the upgrade to be accepted already. A return before addAgent leaves nothing to undo;
// every exit after it goes through Offline.
template <class WebSocket>
asio::awaitable<void> runAgentSession(WebSocket& ws, const Caller& caller, RelayContext& context) {
  const auto& limits = context.limits;
  const std::string& deviceId = caller.target.deviceId;
  const std::string token = caller.account->name();
  ws.read_message_max(maxControlMessageBytes);

  // The register must come within the handshake time; pings start only once it has.
  ws.set_option(websocket::stream_base::timeout{limits.handshakeTimeout, limits.handshakeTimeout, false});
  beast::flat_buffer buffer;
  auto [readError, size] = co_await ws.async_read(buffer, awaitTuple);
  std::optional<std::string> model;
  // A binary message leaves the model unset and is refused like a wrong register.
  if (!readError && ws.got_text()) model = readRegister(beast::buffers_to_string(buffer.data()), deviceId);
  if (!model) {
    logEvent("agent-refused", {{"peer", caller.peer}, {"token", token}, {"deviceId", deviceId},
                               {"reason", readError ? "no register" : "not a register of this device"}});
    co_return;
  }

  auto mailbox = std::make_shared<AgentMailbox>(co_await asio::this_coro::executor, limits.maxPendingPerToken);
  const auto port = context.registry.addAgent(caller.token, deviceId, mailbox);
  if (!port) {
    logEvent("agent-refused", {{"peer", caller.peer}, {"token", token}, {"deviceId", deviceId},
                               {"reason", "no free remote port"}});
    co_return;
  }
  // Its destructor undoes the registration on every way out, a failed ack or an exception
  // included. Closing the mailbox makes a later try_send fail, which serveUpgrade answers with
  // 404.
  struct Offline {
    RelayContext& context;
    const Caller& caller;
    AgentMailbox& mailbox;
    ~Offline() {
      context.registry.removeAgent(caller.token, caller.target.deviceId, &mailbox);
      mailbox.close();
    }
  } offline{context, caller, *mailbox};

  ws.text(true);
  // A named local, because asio::buffer does not copy and the bytes must last until the write has
  // finished.
  const std::string ack = registerAckText(*port);
  auto [ackError, ackSize] = co_await ws.async_write(asio::buffer(ack), awaitTuple);
  if (ackError) co_return;
  // The steady clock measures the duration, so that setting the system clock cannot distort it;
  // the record takes wall-clock time.
  const auto online = std::chrono::steady_clock::now();
  auto record = std::make_shared<AgentRecord>(AgentRecord{deviceId, *port, std::chrono::system_clock::now()});
  const auto listing = TokenAccount::list(caller.account, record);
  logEvent("agent-online", {{"peer", caller.peer}, {"token", token}, {"deviceId", deviceId},
                            {"model", *model}, {"port", std::to_string(*port)}});

  // From here silence is allowed as long as pings are answered: with an idle time of 60 s, a ping
  // goes out after 30 s without traffic.
  ws.set_option(websocket::stream_base::timeout{limits.handshakeTimeout, limits.agentIdleTimeout, true});
  const char* why = "disconnected";
  // Returns only when both have finished, so the references they hold to the mailbox and `why`
  // stay valid.
  co_await (discardIncoming(ws, *mailbox, why) || sendRequests(ws, *mailbox));
  // To the read, an end from outside looks like a plain disconnect, so a reason recorded there
  // takes precedence.
  if (caller.ended != nullptr && caller.ended->text != nullptr) why = caller.ended->text;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - online).count());
  logEvent("agent-offline", {{"peer", caller.peer}, {"token", caller.account->name()}, {"deviceId", deviceId},
                             {"port", std::to_string(*port)}, {"duration", std::string(seconds)}, {"reason", why}});
}

// The template's body is visible only in this source, so each stream type in use needs its
// instantiation here, or linking fails.
template asio::awaitable<void> runAgentSession(PlainWebSocket&, const Caller&, RelayContext&);
template asio::awaitable<void> runAgentSession(TlsWebSocket&, const Caller&, RelayContext&);

}  // namespace varnwick::relay_server
