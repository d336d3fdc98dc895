// One established connection driven below the WebSocket library: its bytes are read and
// written with non-blocking calls into buffers we own, its TLS records through OpenSSL
// directly, so that one system call moves as much as the socket holds rather than one record,
// and no handler runs per message. The stream that opened the connection keeps the socket
// (closing it still ends the connection) and is not used for I/O again.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "wire/byte_queue.hpp"

namespace varnwick::wire {

class WirePipe {
 public:
  // A tunnel moves bulk and keeps its room between reads; a connection that is idle nearly all
  // its life reads in small pieces and holds no room, its TLS session's included, between them.
  enum class Footprint { bulk, idle };

  // `tls` is null for a plain connection; otherwise its handshake is done, and its reads and
  // writes go through this object from now on, starting with whatever it has already read.
  WirePipe(boost::asio::ip::tcp::socket& socket, SSL* tls, Footprint footprint = Footprint::bulk);
  ~WirePipe();
  WirePipe(const WirePipe&) = delete;
  WirePipe& operator=(const WirePipe&) = delete;

  struct Received {
    std::size_t bytes = 0;  // 0 and not ended: nothing more has arrived yet
    bool ended = false;     // the connection ended or failed
  };
  // What has arrived (decrypted), as much as fits in `into`, which must not be empty.
  Received receive(std::span<std::byte> into);

  // Queues bytes to send; nothing is written yet.
  void queue(std::span<const std::byte> bytes);
  // Writes what is queued as far as the socket takes it; false when the connection failed.
  bool flush();
  std::size_t unsent() const { return staged_.size() + outgoing_.size(); }

  // Wait until the socket may be read or written again, after receive() found nothing or
  // flush() left bytes. False when the wait ended otherwise.
  boost::asio::awaitable<bool> readable();
  boost::asio::awaitable<bool> writable();

 private:
  static int readFromQueue(BIO* bio, char* into, std::size_t size, std::size_t* read);
  static int writeToQueue(BIO* bio, const char* from, std::size_t size, std::size_t* written);
  static BIO_METHOD* queueMethod();
  Received receiveTls(std::span<std::byte> into);

  // What an idle pipe holds after a receive or a flush that left nothing behind.
  void releaseIdleRoom();

  boost::asio::ip::tcp::socket& socket_;
  SSL* tls_;
  Footprint footprint_;
  BIO* bio_ = nullptr;
  bool failed_ = false;
  // The last read from the socket took less than it could: all there was. The next read waits
  // for readiness rather than spend a call on finding nothing.
  bool drained_ = false;
  ByteQueue incoming_;  // TLS records read from the socket, not yet decrypted
  ByteQueue staged_;    // bytes to send under TLS, not yet encrypted
  ByteQueue outgoing_;  // bytes (TLS records) not yet written to the socket
};

}  // namespace varnwick::wire
