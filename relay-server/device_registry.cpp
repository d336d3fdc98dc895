/*
 * Gives each device a remote port that outlasts its connections, and pairs tunnels being opened
 * with the device side that joins them. online_ holds the devices connected now, while lastHolder_
 * and portOf_ mirror each other and remember past holders, which is how addAgent() finds a
 * returning device's port. A tunnel waits in pending_ from openTunnel() until joinTunnel() or
 * withdrawTunnel() takes it, whichever gets the lock first. pendingPerToken_ counts those waiting
 * entries and must change together with them.
 */
#include "relay-server/device_registry.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace varnwick::relay_server {

std::string randomConnId() {
  unsigned char bytes[16];
  // Without random bytes no id is made at all, since a predictable connId could be guessed.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a connId");
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

DeviceRegistry::DeviceRegistry(PortRange ports, std::size_t maxPendingPerToken)
    : ports_(ports), maxPendingPerToken_(maxPendingPerToken), nextPort_(ports.first) {}

// Expects the caller to hold mutex_, and records nothing but where the next search starts.
std::optional<std::uint16_t> DeviceRegistry::freePort() {
  // Ports are handed out in turn, so that a port let go is the last to be given to another
  // device and its owner finds it still free when it comes back. Ports nobody held recently
  // go first; only when none is left does a remembered port change hands.
  const std::uint32_t count = std::uint32_t{ports_.last} - ports_.first + 1;
  for (const bool takeRemembered : {false, true}) {
    for (std::uint32_t step = 0; step < count; ++step) {
      // Wraps within the range: for 40000 to 40999 with nextPort_ at 40998, step 3 gives (998 + 3)
      // % 1000 = 1, so port 40001.
      const auto port = static_cast<std::uint16_t>(ports_.first + (nextPort_ - ports_.first + step) % count);
      if (online_.contains(port) || (!takeRemembered && lastHolder_.contains(port))) continue;
      nextPort_ = ports_.first + (port - ports_.first + 1) % count;
      return port;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> DeviceRegistry::addAgent(TokenId token, const std::string& deviceId,
                                                      std::shared_ptr<AgentMailbox> mailbox) {
  DeviceKey key{token, deviceId};
  std::lock_guard guard(mutex_);
  // An entry in portOf_ means that no other device has taken the port since, because a takeover
  // below erases it.
  if (const auto known = portOf_.find(key); known != portOf_.end()) {
    // Online already (a second connection of the same device) or remembered and still free.
    auto& device = online_[known->second];
    // The lookup above creates an empty entry for a device that was offline, so the key has to be
    // filled in.
    device.key = key;
    device.agents.push_back(std::move(mailbox));
    return known->second;
  }
  const auto port = freePort();
  if (!port) return std::nullopt;
  // The former holder must forget the port; otherwise, on its return, it would join the new
  // holder's online entry.
  if (const auto previous = lastHolder_.find(*port); previous != lastHolder_.end()) {
    portOf_.erase(previous->second);
  }
  lastHolder_[*port] = key;
  portOf_[key] = *port;
  online_[*port] = OnlineDevice{key, {std::move(mailbox)}};
  return port;
}

void DeviceRegistry::removeAgent(TokenId token, const std::string& deviceId, const AgentMailbox* mailbox) {
  std::lock_guard guard(mutex_);
  const auto known = portOf_.find(DeviceKey{token, deviceId});
  if (known == portOf_.end()) return;
  const auto device = online_.find(known->second);
  if (device == online_.end()) return;
  auto& agents = device->second.agents;
  // The pointer is just compared, so a late call for an old connection leaves the device's newer
  // ones in place.
  std::erase_if(agents, [mailbox](const auto& agent) { return agent.get() == mailbox; });
  // An online entry never keeps an empty list, because openTunnel() takes agents.back(). The
  // remembered port stays for the device's return.
  if (agents.empty()) online_.erase(device);
}

boost::system::result<DeviceRegistry::TunnelRequest, DeviceRegistry::OpenRefusal> DeviceRegistry::openTunnel(
    TokenId token, std::uint16_t port, std::shared_ptr<TunnelLink> link) {
  std::string connId = randomConnId();
  std::lock_guard guard(mutex_);
  const auto device = online_.find(port);
  // Another token's device looks exactly like no device at all.
  if (device == online_.end() || device->second.key.first != token) return OpenRefusal::noDevice;
  std::size_t& waiting = pendingPerToken_[token];
  if (waiting >= maxPendingPerToken_) {
    // Zero can be refused only when the limit itself is 0; the entry that the lookup just created
    // is then removed again.
    if (waiting == 0) pendingPerToken_.erase(token);
    return OpenRefusal::tooManyPending;
  }
  ++waiting;
  pending_[connId] = PendingTunnel{device->second.key, std::move(link)};
  return TunnelRequest{std::move(connId), device->second.key.second, device->second.agents.back()};
}

std::shared_ptr<TunnelLink> DeviceRegistry::joinTunnel(TokenId token, const std::string& deviceId,
                                                       const std::string& connId) {
  std::lock_guard guard(mutex_);
  const auto found = pending_.find(connId);
  // A mismatch leaves the tunnel waiting, so a wrong caller cannot use up the connId of the right
  // device.
  if (found == pending_.end() || found->second.device != DeviceKey{token, deviceId}) return nullptr;
  auto link = std::move(found->second.link);
  pending_.erase(found);
  if (--pendingPerToken_[token] == 0) pendingPerToken_.erase(token);
  return link;
}

bool DeviceRegistry::withdrawTunnel(const std::string& connId) {
  std::lock_guard guard(mutex_);
  const auto found = pending_.find(connId);
  if (found == pending_.end()) return false;
  // Copied out first, because erasing the entry destroys the key it is read from.
  const TokenId token = found->second.device.first;
  pending_.erase(found);
  if (--pendingPerToken_[token] == 0) pendingPerToken_.erase(token);
  return true;
}

}  // namespace varnwick::relay_server
