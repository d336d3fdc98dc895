// The three emulated machines of the distance bench (bench/emulated-links does the wiring): the
// connecting machine, the relay and the sharing machine, each in a network namespace of its
// own, the first and the last behind a delaying link. Made with the object, gone with it.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/network_namespace.hpp"

namespace varnwick::bench {

// Why the links cannot be made on this machine (not root, a tool missing), or nothing.
std::optional<std::string> whyNoEmulatedLinks();

class EmulatedLinks {
 public:
  // Throws when the wiring fails; what was made by then is removed again.
  EmulatedLinks();
  ~EmulatedLinks();
  EmulatedLinks(const EmulatedLinks&) = delete;
  EmulatedLinks& operator=(const EmulatedLinks&) = delete;

  // A whole path (connecting machine to sharing machine) of `roundTrip`, each of its two
  // delayed links carrying `bytesPerSecond` at most (0: no limit) and queueing `queue` of that
  // rate before it drops. The relay sits halfway.
  void shape(std::chrono::milliseconds roundTrip, std::uint64_t bytesPerSecond,
             std::chrono::milliseconds queue);

  const NetworkNamespace& client() const { return *client_; }
  const NetworkNamespace& relay() const { return *relay_; }
  const NetworkNamespace& share() const { return *share_; }

  static boost::asio::ip::address_v4 clientAddress();
  static boost::asio::ip::address_v4 relayAddress();
  static boost::asio::ip::address_v4 shareAddress();

  // Tears everything down now; for the run's last resort when it overstays (safe to call once
  // more from the destructor).
  void tearDown();

 private:
  void script(const std::vector<std::string>& arguments);

  std::filesystem::path state_;
  std::string prefix_;
  std::unique_ptr<NetworkNamespace> client_, relay_, share_;
  bool down_ = false;
};

}  // namespace varnwick::bench
