/*
 * Runs a loopback TCP echo server whose accept, read and close handlers run on one background
 * thread. Accepting a connection stores it, starts its read loop and waits for the next; each read
 * records its bytes, then echoes them. Other threads see the results through a mutex over the
 * connection list and each connection's text and end flag.
 */
#include "tests/share/adb_stand_in.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>

namespace varnwick::share {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct AdbStandIn::Connection {
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
  tcp::socket socket;
  std::array<char, 4096> chunk{};
  std::string received;  // guarded by the stand-in's mutex, like `ended`
  bool ended = false;
};

AdbStandIn::AdbStandIn() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  endpoint_ = acceptor_.local_endpoint();
  // The accept must be pending before the thread starts, since run() returns at once when the
  // io_context has no work.
  acceptNext();
  thread_ = std::thread([this] { io_.run(); });
}

AdbStandIn::~AdbStandIn() {
  io_.stop();
  thread_.join();
}

void AdbStandIn::acceptNext() {
  acceptor_.async_accept([this](error_code error, tcp::socket socket) {
    if (error) return;
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
    }
    readNext(connection);
    acceptNext();
  });
}

void AdbStandIn::readNext(const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(asio::buffer(connection->chunk), [this, connection](error_code error,
                                                                                          std::size_t count) {
    if (error) {
      // Our own close aborts the read; anything else is the tunnel's side ending.
      std::lock_guard lock(mutex_);
      connection->ended = error != asio::error::operation_aborted;
      return;
    }
    const std::string bytes(connection->chunk.data(), count);
    {
      std::lock_guard lock(mutex_);
      // Stored before the echo goes out, so a caller that has its echo back can check received()
      // without waiting.
      connection->received += bytes;
    }
    error_code ignored;
    asio::write(connection->socket, asio::buffer(bytes), ignored);
    readNext(connection);
  });
}

std::size_t AdbStandIn::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::string AdbStandIn::received(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < connections_.size() ? connections_[index]->received : std::string();
}

bool AdbStandIn::ended(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < connections_.size() && connections_[index]->ended;
}

// Posting the closes keeps them on the thread that reads and writes these sockets. The wait keeps
// the captured promise alive until the handler is done; called from that same thread, it would
// never return.
void AdbStandIn::closeConnections() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex_);
      all = connections_;
    }
    for (const auto& connection : all) {
      error_code ignored;
      connection->socket.close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace varnwick::share
