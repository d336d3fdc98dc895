/*
 * Keeps which device of a token is online at which port, and brings each waiting tunnel together
 * with the agent that answers it. addAgent() and removeAgent() keep two maps in step, device to
 * port and port to device. openTunnel() looks the port up and parks the link under a new connId,
 * until joinTunnel() or withdrawTunnel() takes it out. One mutex guards these maps, the keys and
 * the port assignments. The saver is told of changes only after that mutex is released, and gets
 * the state through snapshot(), which takes it again.
 */
#include "relay-server/shared/device_registry.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "relay-server/shared/relay_log.hpp"

namespace varnwick::relay_server {

// Gives 32 lowercase hex digits, high half of each byte first: 0xa7 becomes "a7". Throws when the
// random source fails, so a predictable id is never handed out.
std::string randomConnId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a connId");
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

namespace {

// The keys are shared so that an online device can hold on to its own after setTokens() has
// replaced the map.
std::map<TokenId, std::shared_ptr<const TokenKeys>> keysOf(const TokenDigests& tokens) {
  std::map<TokenId, std::shared_ptr<const TokenKeys>> keys;
  for (const auto& [id, digest] : tokens)
    keys[id] = std::make_shared<const TokenKeys>(deriveTokenKeys(digest));
  return keys;
}

}  // namespace

DeviceRegistry::DeviceRegistry(PortRange ports, std::size_t maxPendingPerToken,
                               std::filesystem::path stateDirectory, const TokenDigests& tokens)
    : maxPendingPerToken_(maxPendingPerToken),
      stateDirectory_(std::move(stateDirectory)),
      keys_(keysOf(tokens)),
      assignments_(ports) {
  if (stateDirectory_.empty()) return;
  PortStore store(stateDirectory_);
  load(store, tokens);
  // Made only after load(), so no snapshot can be taken of assignments not yet restored, and
  // before learnFromPeers(), which reports to it. Without a state directory it stays null, hence
  // the checks elsewhere.
  saver_ = std::make_unique<StateSaver>(std::move(store), [this] { return snapshot(); });
  learnFromPeers();
}

void DeviceRegistry::learnFromPeers() {
  if (stateDirectory_.empty()) return;
  const auto folder = PortStore(stateDirectory_).peers();
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().extension() == ".json") files.push_back(entry->path());
  }
  // A farm has a handful of relays; a folder of thousands is a mistake, not more to learn.
  std::sort(files.begin(), files.end());
  // Directory order is unspecified; after the sort, the same folder always yields the same 64
  // files. Of 70, the last 6 by path are left out.
  if (files.size() > 64) files.resize(64);
  std::size_t learnt = 0;
  std::size_t used = 0;
  for (const auto& file : files) {
    auto saved = PortStore::read(file);  // outside the lock: a disk may be slow
    std::string problem = saved ? "" : saved.error().text;
    // A read that succeeds but holds nothing is passed over, neither counted nor logged.
    if (saved && *saved) {
      try {
        // Locked per file, so agents can come and go between two files. A throw is caught here
        // too, and the remaining files are still read.
        std::lock_guard guard(mutex_);
        learnt += assignments_.learn(**saved, PortAssignments::Clock::now());
        ++used;
      } catch (const std::exception& failure) {
        problem = file.string() + ": " + failure.what();
      }
    }
    if (!problem.empty())
      logEvent("state-peer-unusable",
               {{"file", file.string()}, {"error", problem}, {"effect", "nothing learnt from it"}});
  }
  if (used > 0) {
    logEvent(
        "state-learnt",
        {{"folder", folder.string()}, {"files", std::to_string(used)}, {"devices", std::to_string(learnt)}});
  }
  if (learnt > 0 && saver_) saver_->changed();
}

// The saver's callback uses the mutex and the assignments, so it must go while they still exist.
DeviceRegistry::~DeviceRegistry() { saver_.reset(); }

// A state that cannot be used costs the devices only the memory of their collisions: their home
// ports are derived again, so the relay serves on and says so in one line.
void DeviceRegistry::load(const PortStore& store, const TokenDigests& tokens) {
  const auto file = store.file().string();
  auto saved = store.load();
  if (saved && !*saved) return;  // a first start
  std::string problem = saved ? "" : saved.error().text;
  if (saved) {
    try {
      assignments_.restore(**saved, PortAssignments::Clock::now());
    } catch (const std::exception& failure) {
      problem = file + ": " + failure.what();
    }
  }
  if (!problem.empty()) {
    const bool setAside = store.setAside();
    logEvent("state-unusable",
             {{"file", file},
              {"error", problem},
              {"effect", setAside ? "set aside as " + file + ".damaged; ports start from their homes"
                                  : "ports start from their homes"}});
    return;
  }
  bool anyKnown = false;
  for (const auto& [id, keys] : keys_) anyKnown = anyKnown || assignments_.holdsToken(keys->identity);
  // With three tokens in the state and one of them known, this is an ordinary load; only a state
  // sharing no token at all counts as foreign.
  if (assignments_.tokens() > 0 && !anyKnown && !tokens.empty()) {
    // Kept all the same: they are another token space's and take nothing from these tokens.
    logEvent("state-foreign",
             {{"file", file},
              {"devices", std::to_string(assignments_.remembered())},
              {"effect", "no token of the tokens file has devices in it; they are kept until forgotten"}});
    return;
  }
  logEvent("state-loaded", {{"file", file},
                            {"devices", std::to_string(assignments_.remembered())},
                            {"tokens", std::to_string(assignments_.tokens())}});
}

// Prunes first, so forgotten devices are not written. The text is made after the lock is released,
// from a copy, so a large state does not hold up agents meanwhile.
std::string DeviceRegistry::snapshot() {
  nlohmann::json saved;
  {
    std::lock_guard guard(mutex_);
    const auto now = PortAssignments::Clock::now();
    assignments_.prune(now);
    saved = assignments_.save(now);
  }
  return saved.dump();
}

void DeviceRegistry::setTokens(const TokenDigests& tokens) {
  // Derived before locking, so that agents and tunnels wait only for the swap.
  auto keys = keysOf(tokens);
  std::lock_guard guard(mutex_);
  keys_ = std::move(keys);
}

// The first agent of a device gets it a port; later ones share that port. Empty when the token has
// no keys or no port could be assigned.
std::optional<std::uint16_t> DeviceRegistry::addAgent(TokenId token, const std::string& deviceId,
                                                      std::shared_ptr<AgentMailbox> mailbox) {
  DeviceKey key{token, deviceId};
  bool fresh = false;
  std::uint16_t port = 0;
  {
    std::lock_guard guard(mutex_);
    if (const auto known = onlinePort_.find(key); known != onlinePort_.end()) {
      // A second connection of a device that is online already.
      online_.at(PortKey{token, known->second}).agents.push_back(std::move(mailbox));
      return known->second;
    }
    const auto keys = keys_.find(token);
    if (keys == keys_.end()) return std::nullopt;  // removed by a reload a moment ago
    const auto assigned = assignments_.online(*keys->second, deviceId, PortAssignments::Clock::now());
    if (!assigned) return std::nullopt;
    port = assigned->port;
    fresh = assigned->fresh;
    onlinePort_[key] = port;
    online_[PortKey{token, port}] = OnlineDevice{key, keys->second, {std::move(mailbox)}};
  }
  if (saver_) fresh ? saver_->changed() : saver_->touched();
  return port;
}

void DeviceRegistry::removeAgent(TokenId token, const std::string& deviceId, const AgentMailbox* mailbox) {
  {
    std::lock_guard guard(mutex_);
    const DeviceKey key{token, deviceId};
    const auto known = onlinePort_.find(key);
    if (known == onlinePort_.end()) return;
    const auto device = online_.find(PortKey{token, known->second});
    if (device == online_.end()) return;
    auto& agents = device->second.agents;
    // Compared by address only. A mailbox that is not listed removes nothing, and the device stays
    // online.
    std::erase_if(agents, [mailbox](const auto& agent) { return agent.get() == mailbox; });
    if (!agents.empty()) return;
    // Must come before the erase, as the keys are read from the entry. Tunnels still pending for
    // the device are not touched here.
    assignments_.offline(*device->second.keys, deviceId, PortAssignments::Clock::now());
    online_.erase(device);
    onlinePort_.erase(known);
  }
  if (saver_) saver_->touched();
}

boost::system::result<DeviceRegistry::TunnelRequest, DeviceRegistry::OpenRefusal> DeviceRegistry::openTunnel(
    TokenId token, std::uint16_t port, std::shared_ptr<TunnelLink> link) {
  // Made before locking: a throw leaves nothing half registered.
  std::string connId = randomConnId();
  std::lock_guard guard(mutex_);
  // Each token has its own port space: another token's device is not even looked at.
  const auto device = online_.find(PortKey{token, port});
  if (device == online_.end()) return OpenRefusal::noDevice;
  std::size_t& waiting = pendingPerToken_[token];
  // With a limit of 32, the 33rd waiting tunnel is refused. The count can be 0 here only when the
  // limit is 0; the entry just created is then dropped again.
  if (waiting >= maxPendingPerToken_) {
    if (waiting == 0) pendingPerToken_.erase(token);
    return OpenRefusal::tooManyPending;
  }
  ++waiting;
  pending_[connId] = PendingTunnel{device->second.key, std::move(link)};
  // The newest agent connection is asked. The list is never empty, since removeAgent() erases the
  // device along with its last agent.
  return TunnelRequest{std::move(connId), device->second.key.second, device->second.agents.back()};
}

std::shared_ptr<TunnelLink> DeviceRegistry::joinTunnel(TokenId token, const std::string& deviceId,
                                                       const std::string& connId) {
  std::lock_guard guard(mutex_);
  const auto found = pending_.find(connId);
  // The connId alone is not enough: the same token and device must come for it. A mismatch leaves
  // the tunnel pending for the right one.
  if (found == pending_.end() || found->second.device != DeviceKey{token, deviceId}) return nullptr;
  auto link = std::move(found->second.link);
  pending_.erase(found);
  if (--pendingPerToken_[token] == 0) pendingPerToken_.erase(token);
  return link;
}

// True when the tunnel was still waiting; false when it had already been joined or withdrawn. Both
// take the entry out under the lock, so just one of them gets it.
bool DeviceRegistry::withdrawTunnel(const std::string& connId) {
  std::lock_guard guard(mutex_);
  const auto found = pending_.find(connId);
  if (found == pending_.end()) return false;
  // Copied, because the erase destroys the entry it is read from.
  const TokenId token = found->second.device.first;
  pending_.erase(found);
  if (--pendingPerToken_[token] == 0) pendingPerToken_.erase(token);
  return true;
}

}  // namespace varnwick::relay_server
