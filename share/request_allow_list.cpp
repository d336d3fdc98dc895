#include "share/request_allow_list.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace varnwick::share {

namespace {

using namespace std::string_view_literals;

// Takes `prefix` off the front of `text` when it is there.
bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A transport id as the adb server writes it: decimal digits only.
std::optional<std::uint64_t> transportId(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

PassedRequest passed(std::string request, AnswerShape answer,
                     std::optional<std::uint64_t> id = std::nullopt) {
  return PassedRequest{std::move(request), answer, id};
}

// The queries that act on the adb server or on other devices, whatever device prefix they carry.
std::optional<RefusedRequest> refusedQuery(std::string_view query) {
  static constexpr std::array<std::pair<std::string_view, RefusedRequest>, 9> byPrefix{{
      {"connect:", RefusedRequest::connect},
      {"disconnect:", RefusedRequest::disconnect},
      {"pair:", RefusedRequest::pair},
      {"mdns:", RefusedRequest::mdns},
      {"emulator:", RefusedRequest::emulator},
      {"forward:", RefusedRequest::forward},
      {"killforward:", RefusedRequest::forward},
      {"reconnect", RefusedRequest::reconnect},
      {"transport", RefusedRequest::otherDevice},
  }};
  if (query == "kill") return RefusedRequest::killServer;
  if (query == "list-forward" || query == "killforward-all") return RefusedRequest::forward;
  if (query == "disconnect") return RefusedRequest::disconnect;
  for (const auto& [prefix, kind] : byPrefix) {
    if (query.starts_with(prefix)) return kind;
  }
  return std::nullopt;
}

// A query about one device, the device already chosen as the tunnel's: passed under the serial.
RequestVerdict deviceQuery(std::string_view query, std::string_view serial, std::optional<std::uint64_t> id) {
  if (const auto refused = refusedQuery(query)) return *refused;
  const std::string prefix = "host-serial:" + std::string(serial) + ":";
  if (query == "features" || query == "get-state" || query == "get-serialno" || query == "get-devpath" ||
      query == "get-product") {
    return passed(prefix + std::string(query), AnswerShape::text, id);
  }
  // wait-for-TRANSPORT-STATE: the transport (usb, local, any) is the one device's, whatever it is.
  std::string_view wait = query;
  if (consume(wait, "wait-for-") &&
      (consume(wait, "usb-") || consume(wait, "local-") || consume(wait, "any-")) &&
      (wait == "device" || wait == "recovery" || wait == "rescue" || wait == "sideload" ||
       wait == "bootloader" || wait == "disconnect")) {
    return passed(prefix + "wait-for-any-" + std::string(wait), AnswerShape::waiting, id);
  }
  return RefusedRequest::unknown;
}

// host:transport... and host:tport:..., the part after "host:".
RequestVerdict transportChoice(std::string_view choice, std::string_view serial) {
  const std::string bySerial = "transport:" + std::string(serial);
  const std::string tportBySerial = "tport:serial:" + std::string(serial);
  if (choice == "transport-any" || choice == "transport-usb" || choice == "transport-local" ||
      choice == bySerial) {
    return passed("host:" + bySerial, AnswerShape::transport);
  }
  if (choice == "tport:any" || choice == "tport:usb" || choice == "tport:local" || choice == tportBySerial) {
    return passed("host:" + tportBySerial, AnswerShape::transportWithId);
  }
  std::string_view rest = choice;
  if (consume(rest, "transport-id:")) {
    if (const auto id = transportId(rest)) return passed("host:" + bySerial, AnswerShape::transport, id);
    return RefusedRequest::malformed;
  }
  rest = choice;
  if (consume(rest, "tport:id:")) {
    if (const auto id = transportId(rest))
      return passed("host:" + tportBySerial, AnswerShape::transportWithId, id);
    return RefusedRequest::malformed;
  }
  if (choice.starts_with("transport:") || choice.starts_with("tport:serial:"))
    return RefusedRequest::otherDevice;
  return RefusedRequest::unknown;
}

}  // namespace

std::string_view refusedRequestName(RefusedRequest kind) {
  switch (kind) {
    case RefusedRequest::killServer:
      return "结束 ADB 服务 (kill-server)";
    case RefusedRequest::connect:
      return "连接网络设备 (connect)";
    case RefusedRequest::disconnect:
      return "断开网络设备 (disconnect)";
    case RefusedRequest::pair:
      return "无线配对 (pair)";
    case RefusedRequest::forward:
      return "端口转发 (forward)";
    case RefusedRequest::reverse:
      return "反向端口转发 (reverse)";
    case RefusedRequest::reconnect:
      return "重新连接 (reconnect)";
    case RefusedRequest::mdns:
      return "mDNS 查询 (mdns)";
    case RefusedRequest::emulator:
      return "登记模拟器 (emulator)";
    case RefusedRequest::otherDevice:
      return "选择其他设备";
    case RefusedRequest::malformed:
      return "格式错误的请求";
    case RefusedRequest::tooLong:
      return "过长的请求";
    case RefusedRequest::unknown:
      break;
  }
  return "不支持的请求";
}

std::string refusalText(RefusedRequest kind) {
  return "共享设备不允许此操作：" + std::string(refusedRequestName(kind));
}

RequestVerdict judgeHostRequest(std::string_view text, std::string_view serial) {
  if (text == "host:version" || text == "host:host-features")
    return passed(std::string(text), AnswerShape::text);
  if (text == "host:devices" || text == "host:devices-l")
    return passed(std::string(text), AnswerShape::listing);
  if (text == "host:track-devices" || text == "host:track-devices-l") {
    return passed(std::string(text), AnswerShape::tracking);
  }

  std::string_view rest = text;
  if (consume(rest, "host-serial:")) {
    // The serial may hold colons itself: only the tunnel's own, followed by one, is known here.
    if (!consume(rest, serial) || !consume(rest, ":")) return RefusedRequest::otherDevice;
    return deviceQuery(rest, serial, std::nullopt);
  }
  if (consume(rest, "host-transport-id:")) {
    const auto colon = rest.find(':');
    const auto id = transportId(rest.substr(0, colon));
    if (!id || colon == std::string_view::npos) return RefusedRequest::malformed;
    return deviceQuery(rest.substr(colon + 1), serial, id);
  }
  // The one device the other prefixes mean is the tunnel's.
  if (consume(rest, "host-usb:") || consume(rest, "host-local:"))
    return deviceQuery(rest, serial, std::nullopt);
  if (consume(rest, "host:")) {
    if (rest.starts_with("transport") || rest.starts_with("tport:")) return transportChoice(rest, serial);
    return deviceQuery(rest, serial, std::nullopt);
  }
  return RefusedRequest::unknown;
}

std::optional<RefusedRequest> judgeServiceRequest(std::string_view text, std::string_view serial) {
  // The adb server itself still answers host requests after the switch (adb forward is sent so).
  if (text.starts_with("host")) {
    const auto verdict = judgeHostRequest(text, serial);
    if (const auto* refused = std::get_if<RefusedRequest>(&verdict)) return *refused;
    return RefusedRequest::unknown;
  }
  // The device would open connections to the sharing machine's own ports.
  if (text.starts_with("reverse")) return RefusedRequest::reverse;
  return std::nullopt;
}

}  // namespace varnwick::share
