// Every way the relay turns a connection away: the HTTP status it answers, the text it sends
// back and logs (which never quotes the request), and the label the refusal is counted under.
// Refusals before any HTTP (the connection limit and the PROXY header) close the connection
// without an answer, so they have no status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnwick::relay_server {

enum class Refusal : std::uint8_t {
  // Before any HTTP.
  connectionLimit,
  proxyHeaderNotAllowed,
  proxyHeaderMissing,
  // A request that is not well-formed HTTP, or names its Host or its key twice.
  headerTooLarge,
  targetTooLong,
  bodyGiven,
  malformedRequest,
  hostRepeated,
  keyRepeated,
  // The upgrade itself.
  notWebSocket,
  noSuchPath,
  badPercentEncoding,
  repeatedParameter,
  missingRole,
  unknownRole,
  missingToken,
  missingPort,
  badPort,
  missingDeviceId,
  missingConnId,
  // Admission of an upgrade with its role.
  wrongTokenLock,
  tokenNotAccepted,
  draining,
  tokenConnections,
  tokenDevices,
  tokenTunnels,
  tokenWaitingTunnels,
  noDevice,
  noTunnel,
};

struct RefusalRow {
  Refusal refusal;
  unsigned status;  // 0: closed without an answer
  std::string_view text;
  std::string_view label;
};

// In the order of the enum, which refusalRow() relies on.
inline constexpr std::array refusalTable{
    RefusalRow{Refusal::connectionLimit, 0, "connection limit", "connection-limit"},
    RefusalRow{Refusal::proxyHeaderNotAllowed, 0, "PROXY header from an address not allowed to send one",
               "proxy-header-not-allowed"},
    RefusalRow{Refusal::proxyHeaderMissing, 0, "no PROXY header from a proxy", "proxy-header-missing"},
    RefusalRow{Refusal::headerTooLarge, 431, "request header too large", "bad-request"},
    RefusalRow{Refusal::targetTooLong, 414, "request target too long", "bad-request"},
    RefusalRow{Refusal::bodyGiven, 413, "an upgrade request has no body", "bad-request"},
    RefusalRow{Refusal::malformedRequest, 400, "malformed request", "bad-request"},
    RefusalRow{Refusal::hostRepeated, 400, "Host header repeated", "bad-request"},
    RefusalRow{Refusal::keyRepeated, 400, "Sec-WebSocket-Key header repeated", "bad-request"},
    RefusalRow{Refusal::notWebSocket, 426, "a WebSocket upgrade is expected", "not-websocket"},
    RefusalRow{Refusal::noSuchPath, 404, "no such path", "not-found"},
    RefusalRow{Refusal::badPercentEncoding, 400, "bad percent-encoding", "bad-request"},
    RefusalRow{Refusal::repeatedParameter, 400, "repeated parameter", "bad-request"},
    RefusalRow{Refusal::missingRole, 400, "missing role", "bad-request"},
    RefusalRow{Refusal::unknownRole, 400, "unknown role", "bad-request"},
    RefusalRow{Refusal::missingToken, 400, "missing token", "bad-request"},
    RefusalRow{Refusal::missingPort, 400, "missing port", "bad-request"},
    RefusalRow{Refusal::badPort, 400, "bad port", "bad-request"},
    RefusalRow{Refusal::missingDeviceId, 400, "missing deviceId", "bad-request"},
    RefusalRow{Refusal::missingConnId, 400, "missing connId", "bad-request"},
    RefusalRow{Refusal::wrongTokenLock, 429, "too many wrong tokens from this address", "wrong-token-lock"},
    RefusalRow{Refusal::tokenNotAccepted, 401, "token not accepted", "token-not-accepted"},
    RefusalRow{Refusal::draining, 503, "relay is draining", "draining"},
    RefusalRow{Refusal::tokenConnections, 429, "too many connections for this token", "token-connections"},
    RefusalRow{Refusal::tokenDevices, 429, "device limit of this token reached", "token-devices"},
    RefusalRow{Refusal::tokenTunnels, 429, "tunnel limit of this token reached", "token-tunnels"},
    RefusalRow{Refusal::tokenWaitingTunnels, 429, "too many tunnels waiting for this token",
               "token-waiting-tunnels"},
    RefusalRow{Refusal::noDevice, 404, "no device on this port", "no-device"},
    RefusalRow{Refusal::noTunnel, 404, "no tunnel waits under this connId", "no-tunnel"},
};

constexpr bool tableFollowsTheEnum() {
  for (std::size_t index = 0; index < refusalTable.size(); ++index) {
    if (static_cast<std::size_t>(refusalTable[index].refusal) != index) return false;
  }
  return refusalTable.back().refusal == Refusal::noTunnel;
}
static_assert(tableFollowsTheEnum(), "one row per refusal, in the order of the enum");

constexpr const RefusalRow& refusalRow(Refusal refusal) {
  return refusalTable[static_cast<std::size_t>(refusal)];
}

}  // namespace varnwick::relay_server
