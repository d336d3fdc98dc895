#include "relay/relay_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/coroutine.hpp"
#include "relay/fast_open.hpp"
#include "relay/peer_closed.hpp"
#include "relay/refused_upgrade.hpp"
#include "relay/relay_error.hpp"
#include "relay/relay_url.hpp"
#include "relay/session_tickets.hpp"
#include "trust/trust_anchors.hpp"
#include "wire/frame_tls_stream.hpp"
#include "wire/gathering_socket.hpp"
#include "wire/wire_pipe.hpp"

namespace varnwick::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A read buffer that grew for a large message is given back rather than kept for the
// connection's whole life.
constexpr std::size_t keptReadCapacity = 64 * 1024;
// Pings and pongs waiting to be received are bounded; beyond this a flood is coalesced.
constexpr int queuedControlLimit = 16;
// Room for the controls, one data message, a close and the end.
constexpr std::size_t inboxCapacity = queuedControlLimit + 4;
// Only the library's own failure of a connection (a frame that breaks the protocol) waits
// for a closing exchange; this bounds that wait. The program itself never closes that way.
constexpr auto failingCloseLimit = std::chrono::seconds(30);

bool endsTheStream(const error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof ||
         error == http::error::end_of_stream || error == asio::ssl::error::stream_truncated;
}

RelayMessage errorMessage(std::string text) {
  RelayMessage message;
  message.kind = MessageKind::error;
  message.error = std::move(text);
  return message;
}

// The opening request carries exactly these five headers, in this order.
void shapeOpeningRequest(websocket::request_type& request) {
  const std::string host(request[http::field::host]);
  const std::string key(request[http::field::sec_websocket_key]);
  request.clear();
  request.set(http::field::host, host);
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, key);
}

// What follows an HTTP header (ended by its first empty line) in `received`: here, the relay's
// first frames, which the stream read along with its upgrade answer and holds unread.
std::vector<std::byte> bytesAfterHeader(const std::vector<std::byte>& received) {
  constexpr std::string_view headerEnd = "\r\n\r\n";
  const std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
  const auto end = text.find(headerEnd);
  if (end == std::string_view::npos) return {};
  return {received.begin() + static_cast<std::ptrdiff_t>(end + headerEnd.size()), received.end()};
}

}  // namespace

struct RelayConnection::Impl {
  // Frames leave whole: header and payload in one TLS write.
  using Stream = websocket::stream<wire::FrameTlsStream<wire::GatheringSocket>>;

  Impl(const asio::any_io_executor& executor, ssl::context context)
      : tls(std::move(context)), ws(executor, tls), inbox(executor, inboxCapacity) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      onControl(kind, std::string_view(payload.data(), payload.size()));
    });
  }

  void onControl(websocket::frame_type kind, std::string_view payload) {
    RelayMessage message;
    message.payload = std::string(payload);
    if (kind == websocket::frame_type::close) {
      closeSeen = true;
      message.kind = MessageKind::close;
      message.closeCode = static_cast<std::uint16_t>(ws.reason().code);
      inbox.try_send(error_code{}, std::move(message));
      // Answering would complete a closing handshake; relay connections only ever drop.
      dropSocket();
      return;
    }
    if (queuedControls >= queuedControlLimit) return;
    message.kind = kind == websocket::frame_type::ping ? MessageKind::ping : MessageKind::pong;
    if (inbox.try_send(error_code{}, std::move(message))) ++queuedControls;
  }

  // The read outlives any one receive: a ping surfaces while the read of the next data
  // message goes on, and a cancelled receive finds the message waiting next time.
  void startRead(std::shared_ptr<Impl> self) {
    readPending = true;
    ws.async_read(readBuffer,
                  [self = std::move(self)](error_code error, std::size_t) { self->onRead(error); });
  }

  void onRead(const error_code& error) {
    readPending = false;
    if (!error) {
      RelayMessage message;
      message.kind = ws.got_text() ? MessageKind::text : MessageKind::binary;
      const auto data = readBuffer.data();
      message.payload.assign(static_cast<const char*>(data.data()), data.size());
      readBuffer.consume(readBuffer.size());
      if (readBuffer.capacity() > keptReadCapacity) readBuffer.shrink_to_fit();
      inbox.try_send(error_code{}, std::move(message));
      return;
    }
    readEnded = true;
    if (closeSeen || endsTheStream(error)) {
      inbox.try_send(error_code{}, RelayMessage{});
    } else {
      inbox.try_send(error_code{}, errorMessage(dropped ? closedConnectionText : describeRelayError(error)));
    }
  }

  void dropSocket() {
    if (dropped) return;
    dropped = true;
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  ssl::context tls;  // outlives the stream that uses it
  // Where the session's tickets go; outlives the stream as well.
  TicketShelf tickets;
  Stream ws;
  std::optional<wire::WirePipe> wire;  // declared after the stream it drives, so it goes first
  // What the stream read behind the upgrade answer, for a caller that takes the wire.
  std::vector<std::byte> afterUpgrade;
  beast::flat_buffer readBuffer;
  asio::experimental::channel<void(error_code, RelayMessage)> inbox;
  int queuedControls = 0;
  bool readPending = false;
  bool readEnded = false;  // the incoming side's last word (end or error) is in the inbox
  bool finished = false;   // ...and has been received
  bool closeSeen = false;
  bool dropped = false;
};

RelayConnection::RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayConnection& RelayConnection::operator=(RelayConnection&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

RelayConnection::~RelayConnection() { drop(); }

void RelayConnection::drop() {
  if (impl_) impl_->dropSocket();
}

bool RelayConnection::isOpen() const { return impl_ && !impl_->dropped; }

bool RelayConnection::resumedSession() const {
  return impl_ && SSL_session_reused(impl_->ws.next_layer().native_handle()) == 1;
}

wire::WirePipe* RelayConnection::takeWire(std::vector<std::byte>& arrived) {
  if (!impl_ || impl_->dropped || impl_->wire || impl_->readPending || impl_->readEnded ||
      impl_->inbox.ready()) {
    return nullptr;
  }
  arrived = std::exchange(impl_->afterUpgrade, {});
  return &impl_->wire.emplace(beast::get_lowest_layer(impl_->ws), impl_->ws.next_layer().native_handle());
}

asio::awaitable<Result<void>> RelayConnection::sendText(std::string text) {
  const auto impl = impl_;
  if (!impl || impl->dropped) co_return ErrorText{closedConnectionText};
  impl->ws.text(true);
  const auto [error, written] = co_await impl->ws.async_write(asio::buffer(text), awaitTuple);
  if (error)
    co_return ErrorText{impl->dropped ? std::string(closedConnectionText) : describeRelayError(error)};
  co_return Result<void>{};
}

asio::awaitable<RelayMessage> RelayConnection::receive() {
  const auto impl = impl_;
  if (!impl || impl->finished) co_return errorMessage(closedConnectionText);
  if (!impl->readPending && !impl->readEnded && !impl->inbox.ready()) impl->startRead(impl);
  auto [error, message] = co_await impl->inbox.async_receive(awaitTuple);
  if (error) co_return errorMessage(describeRelayError(error));
  if (message.kind == MessageKind::ping || message.kind == MessageKind::pong) --impl->queuedControls;
  if (message.kind == MessageKind::endOfStream || message.kind == MessageKind::error) impl->finished = true;
  co_return message;
}

namespace {

// Name resolution, TCP and TLS to `target` on the connection's socket, verified with the anchors
// of this moment, whose version it tells. The TLS Finished is kept back for the next request.
asio::awaitable<Result<trust::TrustAnchorsVersion>> openTransport(RelayConnection::Impl& impl,
                                                                  const RelayUrl& target) {
  // The anchors are those of this moment, so a changed root store counts at the next attempt.
  const auto anchors = trust::loadTrustAnchors(impl.tls.native_handle());
  if (!anchors) co_return anchors.error();

  // Resolved in place: while a connection opens, its thread's loop has nothing else to run, and
  // the asynchronous form would start a resolver thread beside every tunnel's own.
  tcp::resolver resolver(impl.ws.get_executor());
  error_code resolveError;
  const auto addresses = resolver.resolve(target.host, std::to_string(target.port), resolveError);
  if (resolveError) co_return ErrorText{"IO error: " + describeError(resolveError)};
  if (addresses.empty()) co_return ErrorText{"IO error: could not resolve to any address"};

  auto& socket = beast::get_lowest_layer(impl.ws);
  auto& opening = impl.ws.next_layer().next_layer().next_layer();
  error_code connectError;
  for (const auto& address : addresses) {
    error_code ignored;
    socket.close(ignored);
    socket.open(address.endpoint().protocol(), connectError);
    if (connectError) continue;
    allowFastOpen(socket);
    std::tie(connectError) = co_await socket.async_connect(address.endpoint(), awaitTuple);
    if (!connectError) break;
  }
  if (connectError) co_return ErrorText{"IO error: " + describeError(connectError)};
  // Every write leaves at once, as the relay's do. With Nagle's algorithm a spare's upgrade, or a
  // tunnel's first bytes, could wait for the acknowledgement of what went before it: about 40 ms
  // of delayed acknowledgement per connection even on loopback.
  error_code noDelayError;
  socket.set_option(tcp::no_delay(true), noDelayError);

  SSL* session = impl.ws.next_layer().native_handle();
  error_code notAnAddress;
  asio::ip::make_address(target.host, notAnAddress);
  if (notAnAddress) {
    SSL_set_tlsext_host_name(session, target.host.c_str());
    SSL_set1_host(session, target.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), target.host.c_str());
  }
  // A ticket of this relay from a session verified under these very anchors resumes that session;
  // whatever the relay sends now is kept for the next connection.
  collectTickets(impl.tls.native_handle());
  impl.tickets = TicketShelf{target.host, target.port, *anchors};
  useAndRememberTickets(session, impl.tickets);
  // Each request of the opening leaves with what was written before it: the TLS Finished goes
  // with the upgrade request.
  opening.gather();
  const auto [tlsError] = co_await impl.ws.next_layer().async_handshake(ssl::stream_base::client, awaitTuple);
  if (tlsError) {
    opening.stopGathering();
    const long verification = SSL_get_verify_result(session);
    if (verification != X509_V_OK) {
      co_return ErrorText{std::string("TLS error: certificate verify failed: ") +
                          X509_verify_cert_error_string(verification)};
    }
    co_return ErrorText{describeRelayError(tlsError)};
  }
  co_return *anchors;
}

// The result of an upgrade, and whether any answer came back: without one the connection failed
// under the request, and the relay said nothing about the request itself.
struct Upgrade {
  Result<void> result;
  bool answered = false;
};

asio::awaitable<Upgrade> sendUpgrade(RelayConnection::Impl& impl, const RelayUrl& target) {
  auto& opening = impl.ws.next_layer().next_layer().next_layer();
  impl.ws.set_option(websocket::stream_base::decorator(shapeOpeningRequest));
  impl.ws.read_message_max(largestIncomingMessage);
  impl.ws.auto_fragment(false);
  websocket::response_type response;
  impl.ws.next_layer().keepReads(refusalReadEnough);
  const auto [handshakeError] =
      co_await impl.ws.async_handshake(response, target.authority, target.target, awaitTuple);
  const auto received = impl.ws.next_layer().stopKeepingReads();
  impl.afterUpgrade = bytesAfterHeader(received);
  opening.stopGathering();
  // Named values: GCC 12 mishandles braced temporaries in coroutines.
  Upgrade upgrade;
  upgrade.answered = !received.empty();
  if (handshakeError) {
    // A refusal is told in the relay's words, also when the rest of its body was left unread.
    auto refusal = refusalText(received);
    upgrade.result = ErrorText{refusal ? std::move(*refusal) : describeRelayError(handshakeError)};
    co_return upgrade;
  }

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = failingCloseLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl.ws.set_option(limits);
  co_return upgrade;
}

}  // namespace

asio::awaitable<Result<RelayConnection>> connectRelay(std::string url,
                                                      std::optional<ssl::context> unusedTls) {
  auto parsed = parseRelayUrl(url);
  if (!parsed) co_return parsed.error();
  const RelayUrl& target = *parsed;

  // A configuration of this connection's own.
  ssl::context tls = unusedTls ? std::move(*unusedTls) : newClientTls();
  const auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<RelayConnection::Impl>(executor, std::move(tls));
  // Owns the socket from here on, so every failure below closes it.
  RelayConnection connection(impl);

  if (auto opened = co_await openTransport(*impl, target); !opened) co_return opened.error();
  auto upgrade = co_await sendUpgrade(*impl, target);
  if (!upgrade.result) co_return upgrade.result.error();
  co_return std::move(connection);
}

ReadyConnection::ReadyConnection(const asio::any_io_executor& executor)
    : impl_(std::make_shared<RelayConnection::Impl>(executor, newClientTls())), connection_(impl_) {}

bool ReadyConnection::relayHasClosed() const {
  if (!opened_) return false;
  return !connection_.isOpen() || peerHasClosed(beast::get_lowest_layer(impl_->ws));
}

asio::awaitable<void> closeUnused(ReadyConnection ready) {
  const auto impl = ready.impl_;
  auto& socket = beast::get_lowest_layer(impl->ws);
  error_code error;
  if (!ready.opened_ || impl->dropped || socket.available(error) == 0 || error) co_return;
  // One read takes in what has come: TLS handles the tickets in it and then waits for application
  // data, of which the relay sends none before an upgrade. The drop below ends that read, which
  // holds the connection's parts until then.
  const auto unread = std::make_shared<std::array<char, 16>>();
  impl->ws.next_layer().next_layer().async_read_some(asio::buffer(*unread),
                                                     [impl, unread](error_code, std::size_t) {});
  asio::steady_timer turn(co_await asio::this_coro::executor);
  for (int turns = 0; turns < 10 && socket.available(error) > 0 && !error; ++turns) {
    turn.expires_after(std::chrono::milliseconds(1));
    co_await turn.async_wait(awaitTuple);
  }
  ready.drop();
}

asio::awaitable<Result<void>> openAhead(ReadyConnection& ready, const RelayEndpoint& endpoint) {
  auto parsed = parseRelayUrl(endpoint.text() + "/");
  if (!parsed) co_return parsed.error();
  auto& impl = *ready.impl_;
  auto anchors = co_await openTransport(impl, *parsed);
  // The Finished leaves now: the relay's side of the TLS session is complete while it waits.
  impl.ws.next_layer().next_layer().next_layer().stopGathering();
  if (!anchors) {
    ready.drop();
    co_return anchors.error();
  }
  // A drop during the handshake may leave it looking complete.
  if (impl.dropped) co_return ErrorText{closedConnectionText};
  ready.host_ = parsed->host;
  ready.port_ = parsed->port;
  ready.anchors_ = *anchors;
  ready.opened_ = true;
  co_return Result<void>{};
}

asio::awaitable<Result<RelayConnection>> connectRelayOn(std::string url, ReadyConnection ready) {
  auto parsed = parseRelayUrl(url);
  if (!parsed) co_return parsed.error();
  // Verified with other anchors than those in force now: the connection may be one they would
  // refuse, so it is not used.
  const bool usable = ready.opened_ && ready.connection_.isOpen() && ready.host_ == parsed->host &&
                      ready.port_ == parsed->port && trust::currentTrustAnchors() == ready.anchors_;
  if (usable) {
    auto upgrade = co_await sendUpgrade(*ready.impl_, *parsed);
    if (upgrade.result) co_return std::move(ready.connection_);
    if (upgrade.answered) co_return upgrade.result.error();
  }
  ready.drop();
  co_return co_await connectRelay(std::move(url));
}

}  // namespace varnwick::relay
