/*
 * Reduces a peer's address to the key and label it is grouped under, and parses addresses back out
 * of peer texts.
 */
#include "relay-server/transport/client_address.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;

ClientAddress clientAddress(const asio::ip::address& address, unsigned ipv6PrefixBits) {
  if (address.is_v4()) return {address, address.to_string()};
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    const auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return {v4, v4.to_string()};
  }
  if (ipv6PrefixBits >= 128) return {address, address.to_string()};
  auto bytes = v6.to_bytes();
  // Clears every bit past the prefix, so addresses of one block compare equal: with 60, bits 60 to
  // 63 clear the low half of byte 7.
  for (unsigned bit = ipv6PrefixBits; bit < 128; ++bit)
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  const asio::ip::address_v6 block(bytes);
  return {block, block.to_string() + "/" + std::to_string(ipv6PrefixBits)};
}

asio::ip::address peerAddress(const std::string& peer) {
  // The last colon precedes the port; without any colon the whole text is kept.
  std::string host = peer.substr(0, peer.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  return error ? asio::ip::address() : address;
}

}  // namespace varnwick::relay_server
