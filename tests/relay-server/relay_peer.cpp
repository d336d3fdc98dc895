#include "tests/relay-server/relay_peer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <random>
#include <stdexcept>
#include <utility>
#include <variant>

namespace varnwick::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct RelayPeer::State : std::enable_shared_from_this<State> {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Declared before the stream, so it is destroyed after the stream built from it.
  std::unique_ptr<asio::ssl::context> tls;
  // Empty until open has run its handshake. The stream sits behind a pointer, so moving it in here
  // leaves its address unchanged, and the reference a read handler holds stays valid.
  std::variant<std::monostate, std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws;
  beast::flat_buffer readBuffer;
  std::deque<Incoming> received;
  bool reading = false;
  // Set by the first failed read; no read starts after it, so at most one `ended` entry is queued.
  bool ended = false;
  // The flag is true for binary. The front message stays here until its write completes because
  // the write uses its bytes in place; appending to a deque does not move them.
  std::deque<std::pair<bool, std::string>> outgoing;
  bool writing = false;
  int pings = 0;
  int pendingControl = 0;

  // Calls the function with the plain or the TLS stream, so callers write one generic body for
  // both. Before open there is no stream and the function is not called.
  template <class Function>
  void with(Function function) {
    std::visit(
        [&](auto& stream) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) function(*stream);
        },
        ws);
  }

  void startRead() {
    if (reading || ended) return;
    reading = true;
    with([this](auto& stream) {
      stream.async_read(
          readBuffer, [self = shared_from_this(), &stream](beast::error_code error, std::size_t) {
            self->reading = false;
            Incoming incoming;
            if (error) {
              self->ended = true;
              incoming.closeFrame = error == websocket::error::closed;
            } else {
              incoming.kind = stream.got_binary() ? Incoming::Kind::binary : Incoming::Kind::text;
              incoming.data = beast::buffers_to_string(self->readBuffer.data());
              self->readBuffer.clear();
            }
            self->received.push_back(std::move(incoming));
          });
    });
  }

  void writeNext() {
    // Beast allows one message write at a time; a message queued meanwhile is picked up by the
    // handler below.
    if (writing || outgoing.empty()) return;
    writing = true;
    with([this](auto& stream) {
      // The option holds for the messages that follow, so it is set anew for each to let text and
      // binary share the queue.
      stream.binary(outgoing.front().first);
      stream.async_write(asio::buffer(outgoing.front().second),
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                           self->writing = false;
                           self->outgoing.pop_front();
                           // After a failed write the rest is dropped, which lets sendingDone
                           // become true and ends the waits on it.
                           if (error) self->outgoing.clear();
                           self->writeNext();
                         });
    });
  }
};

RelayPeer::RelayPeer(asio::io_context& io, RelayAddress address)
    : io_(io), address_(std::move(address)), state_(std::make_shared<State>()) {}

// Closing with an error code does not throw; only a mutex that cannot be locked could, a broken
// invariant that ends the test program.
RelayPeer::~RelayPeer() {  // NOLINT(bugprone-exception-escape): see above
  state_->with([](auto& stream) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  });
}

unsigned RelayPeer::open(const std::string& target) {
  tcp::socket socket(io_);
  // bind needs a socket that is already open, while connect opens one by itself. Port 0 lets the
  // system choose the local port.
  if (address_.from) {
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(*address_.from), 0});
  }
  socket.connect({asio::ip::address_v4::loopback(), address_.port});
  // Over TLS this name is also the one the certificate is checked against and the one sent as SNI.
  const std::string host = address_.caFile ? "localhost" : "127.0.0.1";
  const std::string hostHeader = host + ":" + std::to_string(address_.port);
  websocket::response_type response;
  beast::error_code error;

  const auto handshake = [&](auto& stream) {
    stream.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    // A raw pointer is enough because the state owns the stream that holds this callback; a shared
    // pointer would make a cycle and keep both alive.
    stream.control_callback([state = state_.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++state->pings;
    });
    stream.read_message_max(64 * 1024 * 1024);
    stream.handshake(response, hostHeader, target, error);
  };

  if (address_.caFile) {
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    state_->tls->load_verify_file(address_.caFile->string());
    state_->tls->set_verify_mode(asio::ssl::verify_peer);
    state_->tls->set_verify_callback(asio::ssl::host_name_verification(host));
    auto stream = std::make_unique<State::Tls>(std::move(socket), *state_->tls);
    // Has to be set before the TLS handshake, as the name travels in the first message of it.
    SSL_set_tlsext_host_name(stream->next_layer().native_handle(), host.c_str());
    stream->next_layer().handshake(asio::ssl::stream_base::client);
    handshake(*stream);
    state_->ws = std::move(stream);
  } else {
    auto stream = std::make_unique<State::Plain>(std::move(socket));
    handshake(*stream);
    state_->ws = std::move(stream);
  }
  // A refusal such as 401 is a result that tests compare, so it is returned; other handshake
  // failures throw.
  if (error == websocket::error::upgrade_declined) return response.result_int();
  if (error) throw std::runtime_error("opening handshake failed: " + error.message());
  return response.result_int();
}

void RelayPeer::queue(bool binary, std::string data) {
  state_->outgoing.emplace_back(binary, std::move(data));
  state_->writeNext();
}

void RelayPeer::sendBinary(const std::string& data) {
  queue(true, data);
  // Waits for the whole queue, so messages left from startSending have to go out first.
  if (!runUntil([this] { return sendingDone(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("sending a message did not finish");
  }
}

void RelayPeer::sendText(const std::string& data) {
  queue(false, data);
  if (!runUntil([this] { return sendingDone(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("sending a text did not finish");
  }
}

void RelayPeer::sendPing() {
  ++state_->pendingControl;
  state_->with([this](auto& stream) {
    // Goes past the message queue, as Beast allows a ping beside a pending write. The wait ends
    // when the ping is written, not when a pong comes.
    stream.async_ping({}, [self = state_](beast::error_code) { --self->pendingControl; });
  });
  runUntil([this] { return state_->pendingControl == 0; }, std::chrono::seconds(10));
}

void RelayPeer::sendClose() {
  // Sends the close frame only; the relay's answer (it drops the connection) is read by receive.
  ++state_->pendingControl;
  state_->with([this](auto& stream) {
    const auto frame = std::string("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);  // masked close, code 1000
    asio::async_write(stream.next_layer(), asio::buffer(frame),
                      [self = state_, keep = std::make_shared<std::string>(frame)](
                          beast::error_code, std::size_t) { --self->pendingControl; });
  });
  runUntil([this] { return state_->pendingControl == 0; }, std::chrono::seconds(10));
}

void RelayPeer::startSending(std::deque<std::string> messages) {
  // Only the first write is started by the call below; each completion starts the next, whenever
  // some peer's wait runs the io_context.
  for (auto& message : messages) state_->outgoing.emplace_back(true, std::move(message));
  state_->writeNext();
}

bool RelayPeer::sendingDone() const { return state_->outgoing.empty() && !state_->writing; }

int RelayPeer::pingsSeen() const { return state_->pings; }

std::optional<Incoming> RelayPeer::receive(std::chrono::milliseconds timeout) {
  // A read left pending by an earlier timeout may have completed during another peer's wait; its
  // message is then returned without waiting.
  if (state_->received.empty()) {
    state_->startRead();
    runUntil([this] { return !state_->received.empty(); }, timeout);
  }
  if (state_->received.empty()) return std::nullopt;
  Incoming incoming = std::move(state_->received.front());
  state_->received.pop_front();
  return incoming;
}

// Runs at most one handler, so runUntil can test its condition after each one and stops as soon as
// it holds.
bool RelayPeer::runOnce(std::chrono::steady_clock::time_point deadline) {
  // An io_context stops whenever it runs out of work; new work may have come since.
  if (io_.stopped()) io_.restart();
  // Nothing ran: out of work or out of time, and either way nothing more happens in this wait.
  return io_.run_one_until(deadline) != 0;
}

std::string randomBytes(std::size_t size) {
  // The fixed seed gives the same sequence in every run, and being static it moves on, so
  // successive payloads differ.
  static std::mt19937 generator(20240611);
  // Drawn as int, since the standard distribution is not defined for character types.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(byte(generator));
  return data;
}

std::string clientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* session = SSL_new(context);
  SSL_set_bio(session, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_connect(session);
  char buffer[4096];
  const int size = BIO_read(SSL_get_wbio(session), buffer, sizeof buffer);
  SSL_free(session);
  SSL_CTX_free(context);
  return {buffer, static_cast<std::size_t>(std::max(size, 0))};
}

}  // namespace varnwick::testing
