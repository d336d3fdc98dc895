#include "tests/share/adb_stand_in.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <future>

namespace varnwick::share {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lengthPrefixed(const std::string& text) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zx", text.size());
  return digits + text;
}

}  // namespace

struct AdbStandIn::Connection {
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}
  tcp::socket socket;
  std::array<char, 4096> chunk{};
  // Guarded by the stand-in's mutex, like the fields below.
  std::string received;
  std::string unanswered;  // requests not yet complete
  std::string carried;
  bool switched = false;  // the connection leads to the device
  bool serving = false;   // the device service is open: bytes are echoed
  bool tracking = false;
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

void AdbStandIn::setListing(std::string listing) {
  std::lock_guard lock(mutex_);
  listing_ = std::move(listing);
}

void AdbStandIn::pushUpdate(const std::string& listing) {
  std::promise<void> done;
  asio::post(io_, [this, &done, update = lengthPrefixed(listing)] {
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex_);
      all = connections_;
    }
    for (const auto& connection : all) {
      error_code ignored;
      if (connection->tracking) asio::write(connection->socket, asio::buffer(update), ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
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

bool AdbStandIn::answer(Connection& connection) {
  std::string reply;
  bool keepOpen = true;
  {
    std::lock_guard lock(mutex_);
    while (!connection.serving && connection.unanswered.size() >= 4) {
      const auto length = std::stoul(connection.unanswered.substr(0, 4), nullptr, 16);
      if (connection.unanswered.size() < 4 + length) break;
      const std::string request = connection.unanswered.substr(4, length);
      connection.unanswered.erase(0, 4 + length);
      if (connection.switched) {
        reply += "OKAY";
        connection.serving = true;
        connection.carried = std::exchange(connection.unanswered, {});
        reply += connection.carried;
      } else if (request == "host:version") {
        reply += "OKAY" + lengthPrefixed("0029");
        keepOpen = false;
      } else if (request == "host:devices" || request == "host:devices-l") {
        reply += "OKAY" + lengthPrefixed(listing_);
        keepOpen = false;
      } else if (request == "host:track-devices" || request == "host:track-devices-l") {
        reply += "OKAY" + lengthPrefixed(listing_);
        connection.tracking = true;
      } else if (request.starts_with("host:transport:")) {
        reply += "OKAY";
        connection.switched = true;
      } else if (request.starts_with("host:tport:serial:")) {
        reply += std::string("OKAY\x07\0\0\0\0\0\0\0", 12);
        connection.switched = true;
      } else if (request.starts_with("host-serial:") && request.ends_with(":features")) {
        reply += "OKAY" + lengthPrefixed("cmd");
        keepOpen = false;
      } else if (request.starts_with("host-serial:") && request.find(":wait-for-") != std::string::npos) {
        reply += "OKAYOKAY";
        keepOpen = false;
      } else {
        reply += "FAIL" + lengthPrefixed("unknown host service");
        keepOpen = false;
      }
      if (!keepOpen) break;
    }
  }
  error_code ignored;
  if (!reply.empty()) asio::write(connection.socket, asio::buffer(reply), ignored);
  return keepOpen;
}

void AdbStandIn::readNext(const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(asio::buffer(connection->chunk),
                                     [this, connection](error_code error, std::size_t count) {
                                       if (error) {
                                         // Our own close aborts the read; anything else is the tunnel's side
                                         // ending.
                                         std::lock_guard lock(mutex_);
                                         connection->ended = error != asio::error::operation_aborted;
                                         return;
                                       }
                                       const std::string bytes(connection->chunk.data(), count);
                                       bool serving = false;
                                       {
                                         std::lock_guard lock(mutex_);
                                         connection->received += bytes;
                                         serving = connection->serving;
                                         if (serving) {
                                           connection->carried += bytes;
                                         } else {
                                           connection->unanswered += bytes;
                                         }
                                       }
                                       error_code ignored;
                                       if (serving) {
                                         asio::write(connection->socket, asio::buffer(bytes), ignored);
                                       } else if (!answer(*connection)) {
                                         // The server closes after a one-off answer, as the real one does.
                                         connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
                                       }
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

std::string AdbStandIn::carried(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < connections_.size() ? connections_[index]->carried : std::string();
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
