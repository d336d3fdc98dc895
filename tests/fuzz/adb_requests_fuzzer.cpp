// What a remote adb client sends a device tunnel: read request by request as the tunnel reads
// them, each judged against the allow-list, and the listings the tunnel filters. Nothing the
// tunnel lets through may name another device or act on the adb server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "share/adb_request_reader.hpp"
#include "share/own_device_listing.hpp"
#include "share/request_allow_list.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace varnwick::share;
using Outcome = AdbRequestRead::Outcome;

constexpr std::string_view serial = "127.0.0.1:5555";

void checkPassed(std::string_view text, const PassedRequest& passed) {
  const std::string own = std::string(serial);
  // Passed on as it came (the queries about no device), or rewritten to name the own device.
  const bool unchanged = passed.request == text;
  const bool ownSerial = passed.request.starts_with("host-serial:" + own + ":") ||
                         passed.request == "host:transport:" + own ||
                         passed.request == "host:tport:serial:" + own;
  FUZZ_CHECK(unchanged || ownSerial);
  if (unchanged && !ownSerial) {
    FUZZ_CHECK(text == "host:version" || text == "host:host-features" || text == "host:devices" ||
               text == "host:devices-l" || text == "host:track-devices" || text == "host:track-devices-l");
  }
  // What the server is asked, under its prefix, is never one of the requests that act on it.
  std::string_view query = passed.request;
  const std::string prefix = "host-serial:" + own + ":";
  if (query.starts_with(prefix)) query.remove_prefix(prefix.size());
  if (query.starts_with("host:")) query.remove_prefix(5);
  for (const std::string_view refused : {"kill", "forward", "killforward", "list-forward", "connect",
                                         "disconnect", "reconnect", "pair", "emulator", "mdns"}) {
    FUZZ_CHECK(!query.starts_with(refused));
  }
}

void checkRequests(std::string_view bytes, std::size_t longest) {
  for (int step = 0; step < 64 && !bytes.empty(); ++step) {
    const auto read = readAdbRequest(bytes, longest);
    // A shorter piece of the same bytes never reads as a different request.
    const auto cut = readAdbRequest(bytes.substr(0, bytes.size() / 2), longest);
    FUZZ_CHECK(cut.outcome == Outcome::incomplete || cut.outcome == read.outcome);
    if (read.outcome != Outcome::complete) {
      FUZZ_CHECK(read.text.empty() && read.size == 0);
      return;
    }
    FUZZ_CHECK(read.size == 4 + read.text.size() && read.size <= bytes.size());
    FUZZ_CHECK(!read.text.empty() && read.text.size() <= longest);
    FUZZ_CHECK(read.text.data() == bytes.data() + 4 && read.text.find('\0') == std::string_view::npos);

    const auto verdict = judgeHostRequest(read.text, serial);
    if (const auto* passed = std::get_if<PassedRequest>(&verdict)) {
      checkPassed(read.text, *passed);
    } else {
      FUZZ_CHECK(refusalText(std::get<RefusedRequest>(verdict)).find('\n') == std::string::npos);
    }
    const auto service = judgeServiceRequest(read.text, serial);
    if (read.text.starts_with("reverse") || read.text.starts_with("host")) FUZZ_CHECK(service.has_value());
    bytes.remove_prefix(read.size);
  }
}

void checkListing(std::string_view listing) {
  const std::string kept = ownDeviceLines(listing, serial);
  FUZZ_CHECK(kept.size() <= listing.size());
  for (std::size_t at = 0; at < kept.size();) {
    const auto end = kept.find('\n', at);
    const auto line =
        std::string_view(kept).substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    FUZZ_CHECK(line.starts_with(serial) && line.size() > serial.size());
    FUZZ_CHECK(line[serial.size()] == '\t' || line[serial.size()] == ' ');
    FUZZ_CHECK(listing.find(line) != std::string_view::npos);
    at += line.size();
  }
  if (const auto id = listedTransportId(listing, serial)) FUZZ_CHECK(!kept.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkRequests(bytes, longestHostRequest);
  checkRequests(bytes, longestServiceRequest);
  checkListing(bytes);
  return 0;
}
