// Which devices are online under which token and remote port, and which tunnels wait for
// their device side. Shared by every thread; each call holds the lock only for its lookup or
// change, never across I/O.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay-server/token_list.hpp"
#include "relay-server/tunnel_link.hpp"

namespace varnwick::relay_server {

struct PortRange {
  std::uint16_t first = 40000;
  std::uint16_t last = 40999;
};

class DeviceRegistry {
 public:
  DeviceRegistry(PortRange ports, std::size_t maxPendingPerToken);
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Puts one agent connection of a device online and gives the device's remote port. A device
  // (token and deviceId) keeps its port while any of its agent connections lives, and gets it
  // back after a reconnect as long as no other device has taken it since. Nothing when every
  // port of the range is taken.
  std::optional<std::uint16_t> addAgent(TokenId token, const std::string& deviceId,
                                        std::shared_ptr<AgentMailbox> mailbox);
  void removeAgent(TokenId token, const std::string& deviceId, const AgentMailbox* mailbox);

  struct TunnelRequest {
    std::string connId;
    std::string deviceId;
    std::shared_ptr<AgentMailbox> agent;  // the device's newest agent connection
  };
  enum class OpenRefusal { noDevice, tooManyPending };
  // Reserves a tunnel to the device on `port` if that device belongs to `token`, under a fresh
  // random connId, and tells which agent connection to ask for it.
  boost::system::result<TunnelRequest, OpenRefusal> openTunnel(TokenId token, std::uint16_t port,
                                                               std::shared_ptr<TunnelLink> link);
  // The waiting tunnel with this connId if it is for this token and device; it is no longer
  // waiting afterwards.
  std::shared_ptr<TunnelLink> joinTunnel(TokenId token, const std::string& deviceId, const std::string& connId);
  // Withdraws a waiting tunnel; false when it was joined (or withdrawn) already.
  bool withdrawTunnel(const std::string& connId);

 private:
  using DeviceKey = std::pair<TokenId, std::string>;
  struct OnlineDevice {
    DeviceKey key;
    std::vector<std::shared_ptr<AgentMailbox>> agents;  // oldest first
  };
  struct PendingTunnel {
    DeviceKey device;
    std::shared_ptr<TunnelLink> link;
  };

  std::optional<std::uint16_t> freePort();

  PortRange ports_;
  std::size_t maxPendingPerToken_;
  std::mutex mutex_;
  std::map<std::uint16_t, OnlineDevice> online_;
  // The last device that held each port, and the port of each such device: at most one entry
  // per port of the range.
  std::map<std::uint16_t, DeviceKey> lastHolder_;
  std::map<DeviceKey, std::uint16_t> portOf_;
  std::uint32_t nextPort_;
  std::map<std::string, PendingTunnel> pending_;
  std::map<TokenId, std::size_t> pendingPerToken_;
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string randomConnId();

}  // namespace varnwick::relay_server
