// The PROXY protocol (versions 1 and 2) that a proxy in front of the relay sends first on each
// connection, naming the client it accepted. Read only from addresses the operator names
// (--proxy-from); anyone else's connection is read as a client's own.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error_text.hpp"

namespace varnwick::relay_server {

// Address blocks such as 10.0.0.0/8 and 127.0.0.1/32 (IPv6 too); an IPv4 peer seen as an
// IPv4-mapped IPv6 address matches the IPv4 blocks.
class AddressBlocks {
 public:
  // "10.0.0.0/8,127.0.0.1/32"; an address without a length is one host.
  static Result<AddressBlocks> parse(std::string_view text);
  bool empty() const { return blocks_.empty(); }
  bool contains(const boost::asio::ip::address& address) const;

 private:
  struct Block {
    std::array<unsigned char, 16> bytes;
    bool v4;
    unsigned length;
  };
  std::vector<Block> blocks_;
};

// What a header says.
struct ProxiedClient {
  // The client's endpoint; nothing for a connection the proxy opened itself (its health checks:
  // LOCAL in version 2, UNKNOWN in version 1).
  std::optional<boost::asio::ip::tcp::endpoint> client;
};

// The first bytes of a stream look like the start of a PROXY header (either version).
bool looksLikeProxyHeader(std::span<const std::byte> bytes);

// Reads one header from a connection's first bytes, exactly, leaving what follows unread: a
// version 2 header in two reads, a version 1 line byte by byte (it is at most 107 bytes).
template <class Stream>
boost::asio::awaitable<Result<ProxiedClient>> readProxyHeader(Stream& stream);

// The parsers behind readProxyHeader, for a whole header.
Result<ProxiedClient> parseProxyV2(std::span<const std::byte> header);
Result<ProxiedClient> parseProxyV1(std::string_view line);

}  // namespace varnwick::relay_server
