// Stands in for the local ADB server on 127.0.0.1 at an ephemeral port, speaking the adb host
// protocol as the real server does for the requests a device tunnel passes: the version, the
// listings (with a listing the test sets, and track-devices updates it pushes), features and
// wait-for under a serial, and the switch to a device, after which the device service's OKAY
// comes and every byte is echoed back, like `shell:cat`. Anything else is answered FAIL. It
// keeps what each connection sent, so a test sees what reached the server. It runs on a thread
// of its own with its own io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnwick::share {

class AdbStandIn {
 public:
  AdbStandIn();
  ~AdbStandIn();
  AdbStandIn(const AdbStandIn&) = delete;
  AdbStandIn& operator=(const AdbStandIn&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // What host:devices, devices-l and the first track-devices update answer; one device a line.
  void setListing(std::string listing);
  // Sends `listing` as the next update to every connection that tracks the devices.
  void pushUpdate(const std::string& listing);

  // Connections accepted so far, in order.
  std::size_t connections() const;
  // Everything connection `index` has sent so far.
  std::string received(std::size_t index) const;
  // What connection `index` sent after its device service was opened: the device's stream.
  std::string carried(std::size_t index) const;
  // True once connection `index` has reached the end of its stream (the tunnel let go of it).
  bool ended(std::size_t index) const;
  // Closes every accepted connection, as an ADB server ending its side would.
  void closeConnections();

 private:
  struct Connection;
  void acceptNext();
  void readNext(const std::shared_ptr<Connection>& connection);
  // Answers the requests `connection` has complete; false when it is to be closed.
  bool answer(Connection& connection);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::string listing_;
  std::thread thread_;
};

}  // namespace varnwick::share
