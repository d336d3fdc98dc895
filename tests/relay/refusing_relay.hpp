// A TLS server on 127.0.0.1 that answers every WebSocket upgrade with the same bytes, written
// as they are, so that a test can refuse in any shape a relay or a proxy in front of it might:
// any status, any headers, a body of any size or none. After its answer it keeps the
// connection open until the client goes, so a client that waits for more than it needs hangs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/test_pki.hpp"

namespace varnwick::testing {

class RefusingRelay {
 public:
  RefusingRelay(const IssuedCertificate& certificate, std::string answer);
  ~RefusingRelay();
  RefusingRelay(const RefusingRelay&) = delete;
  RefusingRelay& operator=(const RefusingRelay&) = delete;

  // "127.0.0.1:{port}", for a RelayEndpoint.
  std::string host() const;

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  std::thread thread_;
};

}  // namespace varnwick::testing
