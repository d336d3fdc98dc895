// Which devices are online under which token and remote port, and which tunnels wait for
// their device side. Each token has its own port space, and a port names the same device of
// the token on every relay and across restarts (see port_assignments.hpp); with a state
// directory the memory of collisions is saved there. Shared by every thread; each call holds
// the lock only for its lookup or change, never across I/O.
#pragma once

#include <array>
#include <boost/system/result.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay-server/shared/port_assignments.hpp"
#include "relay-server/shared/port_store.hpp"
#include "relay-server/tokens/token_list.hpp"
#include "relay-server/transport/listed_channel.hpp"

namespace varnwick::relay_server {

// The registry only keeps a waiting tunnel's link for the device side that joins it.
struct TunnelLink;

using TokenDigests = std::vector<std::pair<TokenId, std::array<unsigned char, 32>>>;

class DeviceRegistry {
 public:
  // `stateDirectory` empty: the memory lives as long as the process. Otherwise it is read from
  // there now (a file that cannot be used is set aside, with one log line) and saved there.
  DeviceRegistry(PortRange ports, std::size_t maxPendingPerToken, std::filesystem::path stateDirectory = {},
                 const TokenDigests& tokens = {});
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // The accepted tokens after a reload. A token that is gone keeps its devices' ports until
  // they are forgotten; when it comes back, its devices get them again.
  void setTokens(const TokenDigests& tokens);

  // Learns, from copies of other relays' state files in the state directory's peers/ folder,
  // the devices this relay does not know yet, where their ports are free here: so that a relay
  // that takes over another's devices gives their collisions the same winners. At start and
  // on each reload; nothing without a state directory.
  void learnFromPeers();

  // Puts one agent connection of a device online and gives the device's remote port, in the
  // token's own port space. A device (token and deviceId) keeps its port while any of its
  // agent connections lives, and gets it back on any relay unless a collision gave it another;
  // a port remembered for a device is given to another only when every port of the range is
  // held. Nothing when every port of the range is online.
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
  std::shared_ptr<TunnelLink> joinTunnel(TokenId token, const std::string& deviceId,
                                         const std::string& connId);
  // Withdraws a waiting tunnel; false when it was joined (or withdrawn) already.
  bool withdrawTunnel(const std::string& connId);

 private:
  using DeviceKey = std::pair<TokenId, std::string>;
  using PortKey = std::pair<TokenId, std::uint16_t>;
  struct OnlineDevice {
    DeviceKey key;
    // Kept with the device, so that its port is let go also after its token was removed.
    std::shared_ptr<const TokenKeys> keys;
    std::vector<std::shared_ptr<AgentMailbox>> agents;  // oldest first
  };
  struct PendingTunnel {
    DeviceKey device;
    std::shared_ptr<TunnelLink> link;
  };

  void load(const PortStore& store, const TokenDigests& tokens);
  std::string snapshot();

  std::size_t maxPendingPerToken_;
  std::filesystem::path stateDirectory_;
  std::mutex mutex_;
  std::map<TokenId, std::shared_ptr<const TokenKeys>> keys_;
  PortAssignments assignments_;
  std::map<PortKey, OnlineDevice> online_;
  std::map<DeviceKey, std::uint16_t> onlinePort_;
  std::map<std::string, PendingTunnel> pending_;
  std::map<TokenId, std::size_t> pendingPerToken_;
  // Last, so that it is gone (its last save done) before the memory it saves.
  std::unique_ptr<StateSaver> saver_;
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string randomConnId();

}  // namespace varnwick::relay_server
