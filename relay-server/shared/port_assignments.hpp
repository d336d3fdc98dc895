// Which remote port names which device of a token. Each token has a port space of its own, and a
// device's first choice (its home port) is a keyed hash of the token and its deviceId into the
// range, so that every relay of a farm, even one that never saw the device, gives it the same
// port. Only a collision inside one token needs memory: the earlier holder keeps the port, and
// that memory is what the relay saves under its state directory.
//
// Not locked: the device registry holds its own lock around every call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnwick::relay_server {

struct PortRange {
  // Wide enough that two of 50 devices of one token share a home port in under 3 % of teams.
  std::uint16_t first = 10000;
  std::uint16_t last = 59999;

  std::uint32_t size() const { return std::uint32_t{last} - first + 1; }
  bool contains(std::uint32_t port) const { return port >= first && port <= last; }
};

// What the relay derives from a token's SHA-256 digest: the token as the state file names it
// and the key of its devices' ports and names. Both depend on the token alone, so every relay
// that accepts the token derives the same ones, and neither reveals the token or its digest.
struct TokenKeys {
  std::string identity;  // 64 hexadecimal digits
  std::array<unsigned char, 32> deviceKey{};
};
TokenKeys deriveTokenKeys(const std::array<unsigned char, 32>& tokenDigest);

// The port a device tries at its `attempt`: 0 is its home port, further attempts are the
// device's own fallbacks after a collision, the same on every relay.
std::uint16_t candidatePort(const TokenKeys& token, std::string_view deviceId, unsigned attempt,
                            PortRange range);

class PortAssignments {
 public:
  using Clock = std::chrono::system_clock;
  // Devices not seen for this long are forgotten, and their ports become free again.
  static constexpr std::chrono::hours forgetAfter{24 * 30};

  // At most `capacity` devices are remembered over all tokens; beyond that the longest unseen
  // offline ones are forgotten first.
  explicit PortAssignments(PortRange range, std::size_t capacity = 100'000);

  // The port of a device coming online: the one it holds, else the first of its candidates
  // that no device of its token holds or is remembered for, else any such port, else the port
  // of the longest unseen offline device of the token. Nothing when every port of the range is
  // online. `fresh` when the device had no port yet: a change worth saving soon.
  struct Assigned {
    std::uint16_t port;
    bool fresh;
  };
  std::optional<Assigned> online(const TokenKeys& token, std::string_view deviceId, Clock::time_point now);
  // The device's last connection has ended.
  void offline(const TokenKeys& token, std::string_view deviceId, Clock::time_point now);

  // Forgets offline devices unseen for `forgetAfter`, and the longest unseen beyond the capacity.
  void prune(Clock::time_point now);

  // The state file's form: no token and no deviceId in the clear, one entry per remembered device.
  nlohmann::json save(Clock::time_point now) const;
  // Takes the entries of a saved state in place of an empty memory. Entries outside the range
  // or naming a port another entry of the token holds are skipped. Throws on a malformed form.
  void restore(const nlohmann::json& saved, Clock::time_point now);

  // Learns from another relay's saved state the devices this memory does not know, where their
  // ports are free here; the devices it knows and the ports it holds stay as they are. How many
  // it learnt. Throws on a malformed form.
  std::size_t learn(const nlohmann::json& saved, Clock::time_point now);

  std::size_t remembered() const { return count_; }
  // How many tokens the memory holds devices of.
  std::size_t tokens() const { return spaces_.size(); }
  bool holdsToken(const std::string& identity) const { return spaces_.contains(identity); }

 private:
  struct Entry {
    std::uint16_t port = 0;
    std::int64_t seen = 0;  // seconds since the epoch
    bool online = false;
  };
  struct Space {
    std::map<std::string, Entry> devices;        // by device name
    std::map<std::uint16_t, std::string> ports;  // the holder of each port
  };

  static std::string deviceName(const TokenKeys& token, std::string_view deviceId);
  std::optional<std::uint16_t> choose(const TokenKeys& token, std::string_view deviceId, Space& space);
  void forget(Space& space, std::map<std::string, Entry>::iterator device);

  PortRange range_;
  std::size_t capacity_;
  std::size_t count_ = 0;
  std::map<std::string, Space> spaces_;  // by token identity
};

}  // namespace varnwick::relay_server
