// A plain TCP client of the relay that sends exactly the bytes a test gives, from a chosen
// loopback address, for requests and headers an ordinary client would never send.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

namespace varnwick::testing {

struct RawRelayClient {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};

  RawRelayClient(const std::string& from, std::uint16_t port) {
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(from), 0});
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    // No answer within this time fails the read instead of hanging the test.
    const timeval wait{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  void send(const std::string& bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
  // Sends as much as the relay takes; false once it stopped taking it.
  bool trySend(const std::string& bytes) {
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(bytes), error);
    return !error;
  }
  // What the relay answers up to the end of its header (everything when it closes first).
  std::string answer() {
    std::string text;
    boost::system::error_code error;
    char byte;
    while (text.find("\r\n\r\n") == std::string::npos &&
           boost::asio::read(socket, boost::asio::buffer(&byte, 1), error) == 1)
      text += byte;
    return text;
  }
  // Everything until the relay closes the connection.
  std::string rest() {
    std::string text;
    boost::system::error_code error;
    char chunk[4096];
    for (;;) {
      const auto read = socket.read_some(boost::asio::buffer(chunk), error);
      if (error) return text;
      text.append(chunk, read);
    }
  }
};

}  // namespace varnwick::testing
