#include "relay-server/protocol/proxy_protocol.hpp"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <cstring>

#include "base/coroutine.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr unsigned char signatureV2[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view prefixV1 = "PROXY ";
constexpr std::size_t longestV1 = 107;

std::array<unsigned char, 16> bytesOf(const asio::ip::address& address, bool& v4) {
  std::array<unsigned char, 16> bytes{};
  if (address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped())) {
    v4 = true;
    const auto four = address.is_v4()
                          ? address.to_v4().to_bytes()
                          : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    std::copy(four.begin(), four.end(), bytes.begin());
  } else {
    v4 = false;
    const auto six = address.to_v6().to_bytes();
    std::copy(six.begin(), six.end(), bytes.begin());
  }
  return bytes;
}

ErrorText malformed(const char* what) { return ErrorText{std::string("malformed PROXY header: ") + what}; }

std::uint16_t bigEndian16(const std::byte* at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(at[0]) << 8) |
                                    std::to_integer<unsigned>(at[1]));
}

// An address of the line's family, in the characters its text form uses (no zone, no name).
std::optional<asio::ip::address> addressOfFamily(std::string_view text, bool v4) {
  const std::string_view allowed = v4 ? "0123456789." : "0123456789abcdefABCDEF:.";
  if (text.empty() || text.find_first_not_of(allowed) != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(text), error);
  if (error || address.is_v4() != v4) return std::nullopt;
  return address;
}

// A port in decimal, 0 to 65535, without a sign or leading zeros.
std::optional<std::uint16_t> decimalPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The type-length-value fields after the addresses: each field's three-byte head and its value
// end inside the header. What they say is not used.
bool fieldsFit(std::span<const std::byte> fields) {
  while (!fields.empty()) {
    if (fields.size() < 3) return false;
    const std::size_t valueBytes = bigEndian16(&fields[1]);
    if (fields.size() - 3 < valueBytes) return false;
    fields = fields.subspan(3 + valueBytes);
  }
  return true;
}

}  // namespace

Result<AddressBlocks> AddressBlocks::parse(std::string_view text) {
  AddressBlocks result;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto slash = item.find('/');
    boost::system::error_code error;
    const auto address = asio::ip::make_address(std::string(item.substr(0, slash)), error);
    if (error) return ErrorText{"not an address block: " + std::string(item)};
    Block block{};
    block.bytes = bytesOf(address, block.v4);
    const unsigned most = block.v4 ? 32 : 128;
    block.length = most;
    if (slash != std::string_view::npos) {
      const auto digits = item.substr(slash + 1);
      const auto [end, parseError] =
          std::from_chars(digits.data(), digits.data() + digits.size(), block.length);
      if (digits.empty() || parseError != std::errc() || end != digits.data() + digits.size() ||
          block.length > most)
        return ErrorText{"not an address block: " + std::string(item)};
    }
    result.blocks_.push_back(block);
  }
  if (result.blocks_.empty()) return ErrorText{"no address block given"};
  return result;
}

bool AddressBlocks::contains(const asio::ip::address& address) const {
  bool v4 = false;
  const auto bytes = bytesOf(address, v4);
  for (const auto& block : blocks_) {
    if (block.v4 != v4) continue;
    const unsigned whole = block.length / 8;
    const unsigned rest = block.length % 8;
    if (std::memcmp(bytes.data(), block.bytes.data(), whole) != 0) continue;
    if (rest != 0) {
      const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
      if ((bytes[whole] & mask) != (block.bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

bool looksLikeProxyHeader(std::span<const std::byte> bytes) {
  const std::size_t v2 = std::min(bytes.size(), sizeof signatureV2);
  if (v2 > 0 && std::memcmp(bytes.data(), signatureV2, v2) == 0) return true;
  const std::size_t v1 = std::min(bytes.size(), prefixV1.size());
  return v1 > 0 && std::memcmp(bytes.data(), prefixV1.data(), v1) == 0;
}

Result<ProxiedClient> parseProxyV2(std::span<const std::byte> header) {
  if (header.size() < 16 || std::memcmp(header.data(), signatureV2, sizeof signatureV2) != 0)
    return malformed("no version 2 signature");
  const auto versionCommand = std::to_integer<unsigned>(header[12]);
  const auto family = std::to_integer<unsigned>(header[13]);
  const std::size_t length = bigEndian16(&header[14]);
  if (header.size() != 16 + length) return malformed("length does not match");
  if ((versionCommand >> 4) != 2) return malformed("not version 2");
  const unsigned command = versionCommand & 0x0F;
  if (command == 0) return ProxiedClient{};  // LOCAL: the proxy's own connection
  if (command != 1) return malformed("unknown command");
  const std::byte* body = header.data() + 16;
  switch (family) {
    case 0x11: {  // TCP over IPv4: source, destination, source port, destination port
      if (length < 12) return malformed("short IPv4 addresses");
      if (!fieldsFit(header.subspan(16 + 12))) return malformed("a field runs past the header");
      asio::ip::address_v4::bytes_type source;
      std::memcpy(source.data(), body, 4);
      return ProxiedClient{tcp::endpoint(asio::ip::address_v4(source), bigEndian16(body + 8))};
    }
    case 0x21: {  // TCP over IPv6
      if (length < 36) return malformed("short IPv6 addresses");
      if (!fieldsFit(header.subspan(16 + 36))) return malformed("a field runs past the header");
      asio::ip::address_v6::bytes_type source;
      std::memcpy(source.data(), body, 16);
      return ProxiedClient{tcp::endpoint(asio::ip::address_v6(source), bigEndian16(body + 32))};
    }
    case 0x00:
      return ProxiedClient{};
    default:
      return malformed("not a TCP connection");
  }
}

Result<ProxiedClient> parseProxyV1(std::string_view line) {
  // PROXY TCP4 192.0.2.7 198.51.100.1 51234 443\r\n, or PROXY UNKNOWN ...\r\n
  if (!line.starts_with(prefixV1) || !line.ends_with("\r\n") || line.size() > longestV1)
    return malformed("not a version 1 line");
  line = line.substr(prefixV1.size(), line.size() - prefixV1.size() - 2);
  // Printable ASCII only: a NUL, a line end or a byte above 0x7E would let the text that is
  // judged differ from the text that is read.
  if (std::any_of(line.begin(), line.end(), [](char c) { return c < 0x20 || c > 0x7E; }))
    return malformed("character outside the version 1 line");
  // What follows UNKNOWN is not looked at.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return ProxiedClient{};
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= line.size();) {
    const auto space = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6")) return malformed("not TCP4 or TCP6");
  const bool v4 = words[0] == "TCP4";
  const auto address = addressOfFamily(words[1], v4);
  const auto sourcePort = decimalPort(words[3]);
  if (!address || !sourcePort || !addressOfFamily(words[2], v4) || !decimalPort(words[4]))
    return malformed("bad address or port");
  return ProxiedClient{tcp::endpoint(*address, *sourcePort)};
}

template <class Stream>
asio::awaitable<Result<ProxiedClient>> readProxyHeader(Stream& stream) {
  std::vector<std::byte> header(16);
  // Both versions are at least this long ("PROXY UNKNOWN\r\n" is 15, and a line ends in \n).
  auto [error, read] = co_await asio::async_read(stream, asio::buffer(header.data(), 8), awaitTuple);
  if (error) co_return ErrorText{"no PROXY header: " + error.message()};
  if (std::memcmp(header.data(), signatureV2, 8) == 0) {
    auto [restError, restRead] =
        co_await asio::async_read(stream, asio::buffer(header.data() + 8, 8), awaitTuple);
    if (restError) co_return ErrorText{"no PROXY header: " + restError.message()};
    // Up to the 64 KiB its length field can say: only a named proxy gets this far, and its
    // fields (TLS details, a cloud's connection ids) may be long.
    const std::size_t length = bigEndian16(&header[14]);
    header.resize(16 + length);
    if (length > 0) {
      auto [bodyError, bodyRead] =
          co_await asio::async_read(stream, asio::buffer(header.data() + 16, length), awaitTuple);
      if (bodyError) co_return ErrorText{"no PROXY header: " + bodyError.message()};
    }
    co_return parseProxyV2(header);
  }
  std::string line(reinterpret_cast<const char*>(header.data()), 8);
  if (!line.starts_with(prefixV1)) co_return ErrorText{"no PROXY header from a proxy"};
  // Byte by byte, so that nothing after the line is taken from the stream.
  while (!line.ends_with("\r\n")) {
    if (line.size() >= longestV1) co_return malformed("version 1 line too long");
    char next = 0;
    auto [byteError, byteRead] = co_await asio::async_read(stream, asio::buffer(&next, 1), awaitTuple);
    if (byteError) co_return ErrorText{"no PROXY header: " + byteError.message()};
    line += next;
  }
  co_return parseProxyV1(line);
}

template asio::awaitable<Result<ProxiedClient>> readProxyHeader(boost::beast::tcp_stream&);

}  // namespace varnwick::relay_server
