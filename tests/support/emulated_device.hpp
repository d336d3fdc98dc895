// An Android device without the hardware: it speaks the ADB transport protocol over TCP on
// 127.0.0.1:<ephemeral>, so a real adb server attaches it with `adb connect 127.0.0.1:PORT`
// and lists it as "device" with its model. It runs on a thread of its own with its own
// io_context, for tests and benchmarks.
//
// The handshake is CNXN without AUTH; the banner carries the identity below and advertises
// no shell_v2, so adb uses the legacy shell service. Services ("shell:COMMAND"):
//   echo WORDS...   prints the words joined by single spaces and a line feed
//   pattern N       prints N bytes, byte i being patternByte(i), for bulk transfer checks
//   cat             writes back every byte it is sent until the host closes the stream
//   anything else   prints "/system/bin/sh: NAME: not found" and a line feed
// Each service ends by closing its stream (CLSE), except cat, which runs until the host ends it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error_text.hpp"

namespace varnwick::testing {

struct EmulatedDeviceIdentity {
  std::string product = "varnwick_emu";
  std::string model = "Varnwick_Emulated";
  std::string device = "varnwick";
};

// Byte `index` of what the `pattern N` service prints: 'a' to 'z', over and over.
char patternByte(std::uint64_t index);

class EmulatedDevice {
 public:
  // Listens at once; the adb server on 127.0.0.1:adbServerPort is the one told to let go of
  // the device when it is destroyed.
  explicit EmulatedDevice(EmulatedDeviceIdentity identity = {}, std::uint16_t adbServerPort = 5037);
  // Asks the adb server to disconnect the device if any server ever connected, then stops.
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  std::uint16_t port() const { return port_; }
  // The serial the adb server lists the device under: "127.0.0.1:PORT".
  std::string serial() const;
  const EmulatedDeviceIdentity& identity() const { return identity_; }
  // How many transport connections have completed the CNXN handshake so far.
  int handshakes() const { return handshakes_.load(); }

  // Asks the adb server to connect to this device (what `adb connect` does); the server's
  // answer, e.g. "connected to 127.0.0.1:PORT". The device may still be "offline" for a
  // moment after this returns.
  Result<std::string> attach();
  // Asks the adb server to disconnect this device (what `adb disconnect` does).
  Result<std::string> detach();

 private:
  EmulatedDeviceIdentity identity_;
  std::uint16_t adbServerPort_;
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<bool> everConnected_{false};
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// One request to an adb server on 127.0.0.1:port in its host protocol ("host:connect:...",
// "host:disconnect:..."): the text that follows OKAY, or the FAIL text as the error.
Result<std::string> askAdbServer(std::uint16_t port, const std::string& request);

// One request of the same protocol on a connection already open (to a server, or to an entry
// that leads to one): true when it is answered OKAY.
bool adbRequest(boost::asio::ip::tcp::socket& socket, const std::string& request);

}  // namespace varnwick::testing
