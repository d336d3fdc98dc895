#include "relay-server/shared/port_assignments.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace varnwick::relay_server {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmac(const unsigned char* key, std::size_t keySize, std::string_view message) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(keySize), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &size);
  return out;
}

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t index = 0; index < count; ++index) {
    text += digits[bytes[index] >> 4];
    text += digits[bytes[index] & 0x0f];
  }
  return text;
}

bool isHex(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::int64_t seconds(PortAssignments::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Fallbacks tried after the home port before any free port will do.
constexpr unsigned candidateCount = 8;

}  // namespace

TokenKeys deriveTokenKeys(const Digest& tokenDigest) {
  // Labels keep the two derived values apart from each other and from the digest the token
  // list compares against.
  const auto identity = hmac(tokenDigest.data(), tokenDigest.size(), "varnwick-relay token identity");
  return TokenKeys{hex(identity.data(), identity.size()),
                   hmac(tokenDigest.data(), tokenDigest.size(), "varnwick-relay device key")};
}

std::uint16_t candidatePort(const TokenKeys& token, std::string_view deviceId, unsigned attempt,
                            PortRange range) {
  std::string message = "port ";
  message += std::to_string(attempt);
  message += '\0';
  message += deviceId;
  const auto mac = hmac(token.deviceKey.data(), token.deviceKey.size(), message);
  std::uint64_t value = 0;
  for (std::size_t index = 0; index < 8; ++index) value = (value << 8) | mac[index];
  return static_cast<std::uint16_t>(range.first + value % range.size());
}

std::string PortAssignments::deviceName(const TokenKeys& token, std::string_view deviceId) {
  std::string message = "device";
  message += '\0';
  message += deviceId;
  const auto mac = hmac(token.deviceKey.data(), token.deviceKey.size(), message);
  return hex(mac.data(), 16);
}

PortAssignments::PortAssignments(PortRange range, std::size_t capacity)
    : range_(range), capacity_(capacity) {}

std::optional<std::uint16_t> PortAssignments::choose(const TokenKeys& token, std::string_view deviceId,
                                                     Space& space) {
  // The device's own candidates first: whether one is free depends only on which devices of
  // the token are known, never on the order they came in.
  for (unsigned attempt = 0; attempt < candidateCount; ++attempt) {
    const auto port = candidatePort(token, deviceId, attempt, range_);
    if (!space.ports.contains(port)) return port;
  }
  const auto home = candidatePort(token, deviceId, 0, range_);
  for (std::uint32_t step = 1; step < range_.size(); ++step) {
    const auto port = static_cast<std::uint16_t>(range_.first + (home - range_.first + step) % range_.size());
    if (!space.ports.contains(port)) return port;
  }
  // Every port is held or remembered: the memory of the longest unseen offline device goes.
  auto oldest = space.devices.end();
  for (auto device = space.devices.begin(); device != space.devices.end(); ++device) {
    if (!device->second.online &&
        (oldest == space.devices.end() || device->second.seen < oldest->second.seen))
      oldest = device;
  }
  if (oldest == space.devices.end()) return std::nullopt;
  const auto port = oldest->second.port;
  forget(space, oldest);
  return port;
}

std::optional<PortAssignments::Assigned> PortAssignments::online(const TokenKeys& token,
                                                                 std::string_view deviceId,
                                                                 Clock::time_point now) {
  auto& space = spaces_[token.identity];
  const auto name = deviceName(token, deviceId);
  if (const auto known = space.devices.find(name); known != space.devices.end()) {
    known->second.online = true;
    known->second.seen = seconds(now);
    return Assigned{known->second.port, false};
  }
  const auto port = choose(token, deviceId, space);
  if (!port) {
    if (space.devices.empty()) spaces_.erase(token.identity);
    return std::nullopt;
  }
  space.devices[name] = Entry{*port, seconds(now), true};
  space.ports[*port] = name;
  ++count_;
  if (count_ > capacity_) prune(now);
  return Assigned{*port, true};
}

void PortAssignments::offline(const TokenKeys& token, std::string_view deviceId, Clock::time_point now) {
  const auto space = spaces_.find(token.identity);
  if (space == spaces_.end()) return;
  const auto device = space->second.devices.find(deviceName(token, deviceId));
  if (device == space->second.devices.end()) return;
  device->second.online = false;
  device->second.seen = seconds(now);
}

void PortAssignments::forget(Space& space, std::map<std::string, Entry>::iterator device) {
  space.ports.erase(device->second.port);
  space.devices.erase(device);
  --count_;
}

void PortAssignments::prune(Clock::time_point now) {
  const auto cutoff = seconds(now - forgetAfter);
  struct Candidate {
    std::int64_t seen;
    std::string token;
    std::string device;
  };
  std::vector<Candidate> offline;
  for (auto& [identity, space] : spaces_) {
    for (auto device = space.devices.begin(); device != space.devices.end();) {
      const auto current = device++;
      if (current->second.online) continue;
      if (current->second.seen < cutoff) {
        forget(space, current);
      } else {
        offline.push_back({current->second.seen, identity, current->first});
      }
    }
  }
  if (count_ > capacity_) {
    // A tenth below the capacity, so that a full memory is not pruned again at every new device.
    const std::size_t target = capacity_ - capacity_ / 10;
    std::sort(offline.begin(), offline.end(), [](const auto& a, const auto& b) { return a.seen < b.seen; });
    for (const auto& candidate : offline) {
      if (count_ <= target) break;
      auto& space = spaces_[candidate.token];
      forget(space, space.devices.find(candidate.device));
    }
  }
  std::erase_if(spaces_, [](const auto& space) { return space.second.devices.empty(); });
}

nlohmann::json PortAssignments::save(Clock::time_point now) const {
  auto tokens = nlohmann::json::array();
  for (const auto& [identity, space] : spaces_) {
    auto devices = nlohmann::json::array();
    for (const auto& [name, entry] : space.devices) {
      // A device online now is seen now, so a long connection never ages out after a restart.
      devices.push_back(
          {{"device", name}, {"port", entry.port}, {"seen", entry.online ? seconds(now) : entry.seen}});
    }
    tokens.push_back({{"token", identity}, {"devices", std::move(devices)}});
  }
  return {{"format", "varnwick-relay ports 1"}, {"tokens", std::move(tokens)}};
}

void PortAssignments::restore(const nlohmann::json& saved, Clock::time_point now) {
  if (!saved.is_object() || saved.value("format", "") != "varnwick-relay ports 1" ||
      !saved.contains("tokens") || !saved["tokens"].is_array())
    throw std::runtime_error("not a state file of this relay");
  // Read in full before anything is taken, so that a file damaged halfway leaves no half memory.
  PortAssignments loaded(range_, capacity_);
  for (const auto& token : saved["tokens"]) {
    const auto identity = token.at("token").get<std::string>();
    if (!isHex(identity, 64)) throw std::runtime_error("malformed token entry");
    for (const auto& device : token.at("devices")) {
      const auto name = device.at("device").get<std::string>();
      const auto port = device.at("port").get<std::int64_t>();
      // A clock that was set back since must not keep a device for longer than it was seen.
      const auto seen = std::min(device.at("seen").get<std::int64_t>(), seconds(now));
      if (!isHex(name, 32)) throw std::runtime_error("malformed device entry");
      // A port outside a narrowed --ports range is simply no longer the device's.
      if (port < range_.first || port > range_.last) continue;
      auto& space = loaded.spaces_[identity];
      const auto at = static_cast<std::uint16_t>(port);
      if (space.ports.contains(at) || space.devices.contains(name)) continue;
      space.devices[name] = Entry{at, seen, false};
      space.ports[at] = name;
      ++loaded.count_;
    }
  }
  loaded.prune(now);
  spaces_ = std::move(loaded.spaces_);
  count_ = loaded.count_;
}

std::size_t PortAssignments::learn(const nlohmann::json& saved, Clock::time_point now) {
  PortAssignments other(range_, capacity_);
  other.restore(saved, now);
  std::size_t learnt = 0;
  for (auto& [identity, theirs] : other.spaces_) {
    auto& ours = spaces_[identity];
    for (const auto& [name, entry] : theirs.devices) {
      if (const auto known = ours.devices.find(name); known != ours.devices.end()) {
        // Seen there is seen: a device the other relay serves is not forgotten here meanwhile.
        if (known->second.port == entry.port) known->second.seen = std::max(known->second.seen, entry.seen);
        continue;
      }
      if (ours.ports.contains(entry.port)) continue;
      ours.devices[name] = Entry{entry.port, entry.seen, false};
      ours.ports[entry.port] = name;
      ++count_;
      ++learnt;
    }
  }
  prune(now);
  return learnt;
}

}  // namespace varnwick::relay_server
