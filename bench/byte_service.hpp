// The device side of the bench: a byte service that stands where the ADB server would, on its
// own thread and io_context. Each connection opens as an adb client opens a device service
// (the switch to the device, then the service request, each answered OKAY), so that a device
// tunnel lets it through; then comes a 9-byte request, a mode letter and a little-endian 64-bit
// count:
//   'E'  echoes every byte until the peer closes (interactive shells, set-up, scale)
//   'D'  sends `count` pattern bytes, then shuts its sending side (a pull: device to client)
//   'U'  reads `count` bytes, checks them against the pattern, answers 'K' (intact) or 'X'
//        (a push: client to device)
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace varnwick::bench {

inline constexpr std::size_t requestBytes = 9;
// Byte i of every bulk transfer: i modulo a prime, so a lost, doubled or reordered chunk of
// any power-of-two size shows.
inline constexpr std::uint64_t patternPeriod = 251;
inline constexpr std::size_t ioChunk = 64 * 1024;

// The adb opening and the request, as a client sends them in one write.
std::string byteRequest(char mode, std::uint64_t count);
// What the service answers the opening with, before anything of the mode.
inline constexpr std::string_view adbOpeningAnswer = "OKAYOKAY";

// Checks a stream against the pattern chunk by chunk, from its first byte on.
class PatternCheck {
 public:
  // False from the first byte that differs on.
  bool check(const char* data, std::size_t size);
  std::uint64_t seen() const { return seen_; }

 private:
  std::uint64_t seen_ = 0;
  bool intact_ = true;
};

// Fills `into` with the pattern bytes from stream position `from` on.
void fillPattern(char* into, std::size_t size, std::uint64_t from);

class ByteService {
 public:
  // Listens at once on `endpoint` (port 0 for an ephemeral one) and serves until destroyed.
  explicit ByteService(const boost::asio::ip::tcp::endpoint& endpoint);
  ~ByteService();
  ByteService(const ByteService&) = delete;
  ByteService& operator=(const ByteService&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace varnwick::bench
