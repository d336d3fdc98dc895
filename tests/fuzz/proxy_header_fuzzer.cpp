// A PROXY header as a proxy in front of the relay sends it, in either version. A version 1 line
// that is taken holds only the printable characters of its grammar and names a client of its
// family; a version 2 header that is taken is exactly as long as its length field says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "relay-server/protocol/proxy_protocol.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnwick::relay_server;
  const auto bytes = std::as_bytes(std::span(data, size));
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (const auto v1 = parseProxyV1(line)) {
    FUZZ_CHECK(size <= 107 && line.starts_with("PROXY ") && line.ends_with("\r\n"));
    const auto body = line.substr(6, size - 8);
    FUZZ_CHECK(std::all_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
    if (v1->client) FUZZ_CHECK(v1->client->address().is_v4() == line.starts_with("PROXY TCP4 "));
  }
  if (const auto v2 = parseProxyV2(bytes)) {
    FUZZ_CHECK(size >= 16 && size == 16 + ((std::size_t{data[14]} << 8) | data[15]));
  }
  FUZZ_CHECK(looksLikeProxyHeader(bytes) || (!parseProxyV1(line) && !parseProxyV2(bytes)));
  return 0;
}
