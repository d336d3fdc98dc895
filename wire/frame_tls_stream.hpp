// A TLS stream for WebSocket traffic that hands a frame's header and payload to OpenSSL in one
// piece: the header (2 to 14 bytes) and a 16 KiB payload then leave as two TLS records in one
// socket write, where a plain TLS stream makes a record and a system call of each buffer.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace varnwick::wire {

template <class NextLayer>
class FrameTlsStream {
 public:
  using next_layer_type = boost::asio::ssl::stream<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;

  // A frame of a bridge chunk and its header fit; larger writes go out in pieces of this size.
  static constexpr std::size_t flattenBytes = 64 * 1024;

  template <class Arg>
  FrameTlsStream(Arg&& arg, boost::asio::ssl::context& context) : tls_(std::forward<Arg>(arg), context) {
    wholeWrites();
  }
  // Takes over a session that is already established (its owner gave up its reference).
  template <class Arg>
  FrameTlsStream(Arg&& arg, SSL* session) : tls_(std::forward<Arg>(arg), session) {
    wholeWrites();
  }

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tls_; }
  const next_layer_type& next_layer() const noexcept { return tls_; }

  SSL* native_handle() { return tls_.native_handle(); }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return tls_.async_handshake(type, std::forward<Token>(token));
  }

  // Tells from what has been kept so far whether the reads have brought all that is wanted.
  using Enough = bool (*)(std::span<const std::byte> kept);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          if (!keepingReads_) {
            tls_.async_read_some(buffers, std::move(handler));
            return;
          }
          if (keepingReads_ == readsStopped) {
            const auto limit = make_error_code(boost::beast::http::error::body_limit);
            boost::asio::post(tls_.get_executor(),
                              boost::asio::append(std::move(handler), limit, std::size_t{0}));
            return;
          }
          const auto executor = boost::asio::get_associated_executor(handler, tls_.get_executor());
          const auto slot = boost::asio::get_associated_cancellation_slot(handler);
          tls_.async_read_some(
              buffers,
              boost::asio::bind_cancellation_slot(
                  slot, boost::asio::bind_executor(executor, [this, buffers, handler = std::move(handler)](
                                                                 boost::system::error_code error,
                                                                 std::size_t count) mutable {
                    const auto start = kept_.size();
                    kept_.resize(start + count);
                    boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + start, count), buffers);
                    if (keepingReads_(kept_)) keepingReads_ = readsStopped;
                    std::move(handler)(error, count);
                  })));
        },
        token);
  }

  // While on, every byte a read hands over is also kept, so that what the WebSocket library
  // read beyond its opening handshake can be found again when the connection is driven below
  // the library. Turning it off gives back what was kept. Once `enough` finds what has been
  // kept to be all that is wanted (a refused upgrade read as far as the line that says why),
  // further reads end with http::error::body_limit and the rest is left unread.
  void keepReads(Enough enough = neverEnough) { keepingReads_ = enough; }
  std::vector<std::byte> stopKeepingReads() {
    keepingReads_ = nullptr;
    return std::exchange(kept_, {});
  }

  // One write at a time, as every stream: the flattened copy lives until the next one.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto first = boost::asio::buffer_sequence_begin(buffers);
    const auto total = boost::asio::buffer_size(buffers);
    if (first == boost::asio::buffer_sequence_end(buffers) ||
        boost::asio::const_buffer(*first).size() == total) {
      return tls_.async_write_some(
          boost::asio::const_buffer(first == boost::asio::buffer_sequence_end(buffers)
                                        ? boost::asio::const_buffer()
                                        : boost::asio::const_buffer(*first)),
          std::forward<Token>(token));
    }
    flat_.resize(std::min(total, flattenBytes));
    const auto size = boost::asio::buffer_copy(boost::asio::buffer(flat_), buffers);
    return tls_.async_write_some(boost::asio::const_buffer(flat_.data(), size), std::forward<Token>(token));
  }

 private:
  // Without partial writes OpenSSL writes every record of a buffer before it returns (flushing
  // in between when the buffer exceeds its output space), so a whole frame is one write.
  void wholeWrites() { SSL_clear_mode(tls_.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE); }

  next_layer_type tls_;
  std::vector<unsigned char> flat_;
  static bool neverEnough(std::span<const std::byte>) { return false; }
  static bool readsStopped(std::span<const std::byte>) { return true; }
  // Null while reads are not kept, readsStopped once they have brought enough: one word in
  // every stream, the relay's included, for what is only used while a connection opens.
  Enough keepingReads_ = nullptr;
  std::vector<std::byte> kept_;
};

// The WebSocket stream's closing handshake ends the TLS session as for a plain TLS stream.
template <class NextLayer>
void teardown(boost::beast::role_type role, FrameTlsStream<NextLayer>& stream,
              boost::system::error_code& error) {
  boost::beast::teardown(role, stream.next_layer(), error);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, FrameTlsStream<NextLayer>& stream, Handler&& handler) {
  boost::beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace varnwick::wire
