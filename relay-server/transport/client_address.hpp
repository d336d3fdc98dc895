// The unit that per-address limits count and refusal lines name: an IPv4 address, or the IPv6
// block that holds the address. One IPv6 client is usually given a whole /64, so counting its
// addresses one by one would give it as many slots as it cares to pick addresses.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace varnwick::relay_server {

struct ClientAddress {
  boost::asio::ip::address group;  // the IPv4 address, or the first address of the IPv6 block
  std::string text;                // "192.0.2.7", "2001:db8:1:2::/64" ("::1" for a /128)

  bool operator<(const ClientAddress& other) const { return group < other.group; }
  bool operator==(const ClientAddress& other) const { return group == other.group; }
};

// An IPv4-mapped IPv6 address counts as the IPv4 address it maps. `ipv6PrefixBits` from 1 to 128.
ClientAddress clientAddress(const boost::asio::ip::address& address, unsigned ipv6PrefixBits);

// The address of a peer text as connections keep it ("192.0.2.7:443", "[2001:db8::1]:443").
boost::asio::ip::address peerAddress(const std::string& peer);

}  // namespace varnwick::relay_server
