#include "tests/support/scripted_relay_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <future>

#include "base/coroutine.hpp"
#include "tests/support/tcp_segments.hpp"

namespace varnwick::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const auto reportFailure = printFailure("scripted relay peer");

}  // namespace

// Lives on the peer's thread only; the test reaches it through PeerConnection::runOnPeer.
struct PeerConnection::Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, ssl::context& tls) : ws(std::move(socket), tls) {}

  // Sends go out one at a time, in the order the test asked for them.
  void enqueue(std::function<void(std::function<void()>)> job) {
    pending.push_back(std::move(job));
    pump();
  }

  // Starts the oldest job unless one is still running. The job must call the function it is given
  // once its write is over, or the queue stands still for good. A websocket stream allows only one
  // write at a time, so sends may not overlap.
  void pump() {
    if (writing || pending.empty()) return;
    writing = true;
    auto job = std::move(pending.front());
    pending.pop_front();
    job([self = shared_from_this()] {
      self->writing = false;
      self->pump();
    });
  }

  // Records the upgrade request and lets the test's commands reach this session.
  void describe(const http::request<http::string_body>& request,
                const std::shared_ptr<PeerConnection>& connection) {
    connection->target_ = std::string(request.target());
    for (const auto& field : request) connection->headers_.emplace_back(field.name_string(), field.value());
    connection->segmentsBeforeUpgrade_ = dataSegmentsReceived(beast::get_lowest_layer(ws).native_handle());
    connection->post_ = [executor = ws.get_executor()](std::function<void()> job) {
      asio::post(executor, std::move(job));
    };
    connection->session_ = shared_from_this();
    record = connection;
  }

  // The stream delivers control frames from within its read operation, so a connection that is not
  // being read records none.
  void recordControlFrames() {
    ws.control_callback([connection = record](websocket::frame_type kind, beast::string_view payload) {
      const auto recorded = kind == websocket::frame_type::ping   ? PeerMessageKind::ping
                            : kind == websocket::frame_type::pong ? PeerMessageKind::pong
                                                                  : PeerMessageKind::close;
      connection->add({recorded, std::string(payload)});
    });
  }

  void finish(std::string reason) { record->finish(std::move(reason)); }

  void startReading() {
    // Both the script and the test may ask for reading, but the stream allows only one read at a
    // time.
    if (reading) return;
    reading = true;
    asio::co_spawn(ws.get_executor(), readMessages(shared_from_this()), reportFailure);
  }

  static asio::awaitable<void> readMessages(std::shared_ptr<Session> self) {
    for (;;) {
      auto [error, size] = co_await self->ws.async_read(self->messageBuffer, awaitTuple);
      if (error) {
        self->record->finish(error.message());
        co_return;
      }
      const auto kind = self->ws.got_text() ? PeerMessageKind::text : PeerMessageKind::binary;
      self->record->add({kind, beast::buffers_to_string(self->messageBuffer.data())});
      self->messageBuffer.consume(size);
    }
  }

  websocket::stream<ssl::stream<tcp::socket>> ws;
  beast::flat_buffer requestBuffer;
  beast::flat_buffer messageBuffer;
  // Null until describe has run; finish and the recording functions need it.
  std::shared_ptr<PeerConnection> record;
  std::deque<std::function<void(std::function<void()>)>> pending;
  bool writing = false;
  bool reading = false;
};

struct ScriptedRelayPeer::Server {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<PeerConnection::Session>> sessions;  // peer thread only
  std::atomic<int> handshakes{0};
  std::atomic<int> endedBeforeUpgrade{0};

  std::mutex mutex;
  std::condition_variable changed;
  PeerScript script;
  std::deque<std::shared_ptr<PeerConnection>> arrived;
  // arrived forgets a connection once it is handed out; through this list the destructor can still
  // reach it.
  std::vector<std::weak_ptr<PeerConnection>> all;

  void announce(const std::shared_ptr<PeerConnection>& connection) {
    std::lock_guard lock(mutex);
    arrived.push_back(connection);
    all.push_back(connection);
    changed.notify_all();
  }

  PeerScript currentScript() {
    std::lock_guard lock(mutex);
    return script;
  }
};

namespace {

using Session = PeerConnection::Session;

}  // namespace

void PeerConnection::add(PeerMessage message) {
  std::lock_guard lock(mutex_);
  if (message.kind == PeerMessageKind::close) closeFrameReceived_ = true;
  unread_.push_back(std::move(message));
  // Wakes every waiter, since those waiting for a message and those waiting for the end share this
  // condition.
  changed_.notify_all();
}

// Unread messages stay queued, so the test can still fetch them after the end.
void PeerConnection::finish(std::string reason) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  endReason_ = std::move(reason);
  changed_.notify_all();
}

namespace {

// The upgrade answer and one unmasked binary frame, written in one piece (one TLS record).
asio::awaitable<void> answerWithMessage(Session& session, const http::request<http::string_body>& request,
                                        const std::string& message) {
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, request[http::field::sec_websocket_key]);
  std::string bytes =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(accept.data(), accept.size()) + "\r\n\r\n";
  bytes += static_cast<char>(0x82);
  bytes += static_cast<char>(message.size());  // short messages only
  bytes += message;
  co_await asio::async_write(session.ws.next_layer(), asio::buffer(bytes), awaitTuple);
}

asio::awaitable<void> serve(ScriptedRelayPeer::Server& server, tcp::socket socket) {
  auto session = std::make_shared<Session>(std::move(socket), server.tls);
  server.sessions.push_back(session);
  auto [tlsError] = co_await session->ws.next_layer().async_handshake(ssl::stream_base::server, awaitTuple);
  if (tlsError) co_return;
  ++server.handshakes;

  http::request<http::string_body> request;
  auto [readError, size] =
      co_await http::async_read(session->ws.next_layer(), session->requestBuffer, request, awaitTuple);
  if (readError) {
    ++server.endedBeforeUpgrade;
    co_return;
  }

  auto record = std::make_shared<PeerConnection>();
  session->describe(request, record);
  const PeerScript script = server.currentScript();

  if (script.upgradeStatus != 101) {
    http::response<http::string_body> response{static_cast<http::status>(script.upgradeStatus), 11};
    response.set(http::field::content_type, "text/plain");
    response.body() = "refused by the scripted relay peer\n";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(session->ws.next_layer(), response, awaitTuple);
    session->finish("upgrade refused");
    server.announce(record);
    error_code ignored;
    beast::get_lowest_layer(session->ws).close(ignored);
    co_return;
  }

  if (!script.messageWithUpgrade.empty()) {
    co_await answerWithMessage(*session, request, script.messageWithUpgrade);
    server.announce(record);
    // Held open until the client goes.
    char ignored = 0;
    co_await asio::async_read(session->ws.next_layer(), asio::buffer(&ignored, 1), awaitTuple);
    session->finish("answered by hand");
    co_return;
  }

  session->recordControlFrames();
  session->ws.read_message_max(64ull * 1024 * 1024);
  auto [acceptError] = co_await session->ws.async_accept(request, awaitTuple);
  if (acceptError) {
    session->finish(acceptError.message());
    co_return;
  }
  server.announce(record);
  if (script.readMessages) session->startReading();
}

asio::awaitable<void> acceptConnections(ScriptedRelayPeer::Server& server) {
  for (;;) {
    auto [error, socket] = co_await server.acceptor.async_accept(awaitTuple);
    if (error) co_return;
    asio::co_spawn(server.io, serve(server, std::move(socket)), reportFailure);
  }
}

}  // namespace

ScriptedRelayPeer::ScriptedRelayPeer(const IssuedCertificate& certificate, PeerScript script)
    : server_(std::make_unique<Server>()) {
  server_->script = std::move(script);
  server_->tls.use_certificate_chain(asio::buffer(certificate.certificatePem));
  server_->tls.use_private_key(asio::buffer(certificate.keyPem), ssl::context::pem);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  server_->acceptor.open(local.protocol());
  server_->acceptor.bind(local);
  server_->acceptor.listen();
  port_ = server_->acceptor.local_endpoint().port();
  asio::co_spawn(server_->io, acceptConnections(*server_), reportFailure);
  thread_ = std::thread([server = server_.get()] { server->io.run(); });
}

// Clears peerAlive_ first, under the mutex that runOnPeer holds while it checks the flag and
// posts, so no later call posts to an io_context that is going away. Only after the join may this
// thread touch the sessions.
ScriptedRelayPeer::~ScriptedRelayPeer() {
  {
    std::lock_guard lock(server_->mutex);
    for (const auto& weak : server_->all) {
      if (const auto connection = weak.lock()) {
        std::lock_guard connectionLock(connection->mutex_);
        connection->peerAlive_ = false;
      }
    }
  }
  server_->io.stop();
  thread_.join();
  server_->sessions.clear();
}

void ScriptedRelayPeer::setScript(PeerScript script) {
  std::lock_guard lock(server_->mutex);
  server_->script = std::move(script);
}

int ScriptedRelayPeer::handshakes() const { return server_->handshakes.load(); }

int ScriptedRelayPeer::endedBeforeUpgrade() const { return server_->endedBeforeUpgrade.load(); }

// Hands out each connection once, in the order they were announced; null when none arrives in
// time.
std::shared_ptr<PeerConnection> ScriptedRelayPeer::nextConnection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_->mutex);
  if (!server_->changed.wait_for(lock, timeout, [&] { return !server_->arrived.empty(); })) return nullptr;
  auto connection = server_->arrived.front();
  server_->arrived.pop_front();
  return connection;
}

// Runs an action on the peer's thread and blocks until it reports. False means a stopped peer, a
// vanished session, a failed action or a time-out, and after a time-out the action may still run.
// Calling this on the peer's thread would make it wait for itself.
bool PeerConnection::runOnPeer(Action action, std::chrono::milliseconds timeout) {
  auto outcome = std::make_shared<std::promise<bool>>();
  auto future = outcome->get_future();
  {
    // Released before the wait below, since the peer's thread needs this mutex to record messages.
    std::lock_guard lock(mutex_);
    if (!peerAlive_) return false;
    post_([session = session_, action = std::move(action), outcome] {
      const auto alive = session.lock();
      if (!alive) {
        outcome->set_value(false);
        return;
      }
      // An action must report exactly once: without a report the caller waits out its timeout, and
      // a second one makes set_value throw.
      action(alive, [outcome](bool ok) { outcome->set_value(ok); });
    });
  }
  if (future.wait_for(timeout) != std::future_status::ready) return false;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return false;  // the peer stopped before the action ran
  }
}

namespace {

PeerConnection::Action writeMessage(std::string data, bool text) {
  return [data = std::make_shared<std::string>(std::move(data)), text](
             const std::shared_ptr<Session>& session, const std::function<void(bool)>& done) {
    session->enqueue([session, data, text, done](const std::function<void()>& next) {
      session->ws.text(text);
      session->ws.async_write(asio::buffer(*data), [data, done, next](error_code error, std::size_t) {
        done(!error);
        next();
      });
    });
  };
}

}  // namespace

bool PeerConnection::sendText(std::string text) { return runOnPeer(writeMessage(std::move(text), true)); }

bool PeerConnection::sendBinary(std::string data) { return runOnPeer(writeMessage(std::move(data), false)); }

bool PeerConnection::sendPing(const std::string& payload) {
  return runOnPeer([payload](const std::shared_ptr<Session>& session, const std::function<void(bool)>& done) {
    session->enqueue([session, payload, done](const std::function<void()>& next) {
      session->ws.async_ping(websocket::ping_data(payload.c_str()), [done, next](error_code error) {
        done(!error);
        next();
      });
    });
  });
}

bool PeerConnection::sendClose(std::uint16_t code) {
  return runOnPeer([code](const std::shared_ptr<Session>& session, const std::function<void(bool)>& done) {
    session->enqueue([session, code, done](const std::function<void()>& next) {
      // The closing exchange waits for the client's answer, which may never come.
      session->ws.async_close(websocket::close_reason(code), [next](error_code) { next(); });
      done(true);
    });
  });
}

void PeerConnection::drop() {
  runOnPeer([](const std::shared_ptr<Session>& session, const std::function<void(bool)>& done) {
    error_code ignored;
    beast::get_lowest_layer(session->ws).close(ignored);
    done(true);
  });
}

void PeerConnection::startReading() {
  runOnPeer([](const std::shared_ptr<Session>& session, const std::function<void(bool)>& done) {
    session->startReading();
    done(true);
  });
}

std::string PeerConnection::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

std::vector<std::pair<std::string, std::string>> PeerConnection::headers() const {
  std::lock_guard lock(mutex_);
  return headers_;
}

unsigned PeerConnection::segmentsBeforeUpgrade() const {
  std::lock_guard lock(mutex_);
  return segmentsBeforeUpgrade_;
}

// Only a message or the timeout ends the wait; the end of the connection does not.
std::optional<PeerMessage> PeerConnection::nextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !unread_.empty(); })) return std::nullopt;
  PeerMessage message = std::move(unread_.front());
  unread_.pop_front();
  return message;
}

std::vector<std::string> PeerConnection::binaryMessages(std::size_t bytes,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> messages;
  std::size_t total = 0;
  std::unique_lock lock(mutex_);
  while (total < bytes) {
    if (!changed_.wait_until(lock, deadline, [&] { return !unread_.empty(); })) break;
    if (unread_.front().kind != PeerMessageKind::binary) break;
    total += unread_.front().payload.size();
    messages.push_back(std::move(unread_.front().payload));
    unread_.pop_front();
  }
  return messages;
}

// Returns at once when the end was already recorded, as ended_ is never cleared.
bool PeerConnection::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

bool PeerConnection::closeFrameReceived() const {
  std::lock_guard lock(mutex_);
  return closeFrameReceived_;
}

std::string PeerConnection::endReason() const {
  std::lock_guard lock(mutex_);
  return endReason_;
}

}  // namespace varnwick::testing
