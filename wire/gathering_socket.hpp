// A TCP socket that can gather its writes until the next read. A connection's opening is a
// series of requests and answers, and each request is the last thing written before a read:
// while gathering, the TLS client's Finished and the WebSocket upgrade request behind it leave
// in one segment instead of two.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace varnwick::wire {

class GatheringSocket {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;

  template <class Executor>
  explicit GatheringSocket(const Executor& executor) : socket_(executor) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }

  // From now on writes are kept and leave, all in one write, when the next read starts.
  void gather() { gathering_ = true; }
  // Writes go straight to the socket again. Whatever is still kept (after an opening that
  // failed, the TLS alert that says why: a few bytes on a fresh connection) is sent first.
  void stopGathering() {
    gathering_ = false;
    if (gathered_.empty()) return;
    boost::system::error_code ignored;
    socket_.send(boost::asio::buffer(gathered_), 0, ignored);
    gathered_.clear();
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!gathering_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, kept = false](auto& self) mutable {
          if (!kept) {
            kept = true;
            const auto start = gathered_.size();
            gathered_.resize(start + boost::asio::buffer_size(buffers));
            boost::asio::buffer_copy(boost::asio::buffer(gathered_.data() + start, gathered_.size() - start),
                                     buffers);
            // Never complete inside the initiating call: the caller may not expect it.
            boost::asio::post(socket_.get_executor(), std::move(self));
            return;
          }
          self.complete({}, boost::asio::buffer_size(buffers));
        },
        token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    enum class Step { start, flushed, read };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = Step::start](auto& self, boost::system::error_code error = {},
                                            std::size_t count = 0) mutable {
          switch (step) {
            case Step::start:
              if (!gathered_.empty()) {
                step = Step::flushed;
                boost::asio::async_write(socket_, boost::asio::buffer(gathered_), std::move(self));
                return;
              }
              [[fallthrough]];
            case Step::flushed:
              gathered_.clear();
              if (error) return self.complete(error, 0);
              step = Step::read;
              socket_.async_read_some(buffers, std::move(self));
              return;
            case Step::read:
              self.complete(error, count);
          }
        },
        token, socket_);
  }

 private:
  next_layer_type socket_;
  bool gathering_ = false;
  std::vector<unsigned char> gathered_;
};

// A TLS session's end, once its close_notify is exchanged, ends the TCP connection as usual.
inline void teardown(boost::beast::role_type role, GatheringSocket& socket,
                     boost::system::error_code& error) {
  boost::beast::websocket::teardown(role, socket.next_layer(), error);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace varnwick::wire
