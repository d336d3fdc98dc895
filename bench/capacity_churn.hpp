// Tunnel churn through the relay: one registered agent that answers every tunnel-open by
// joining the device tunnel and echoing its bytes, and client workers that each open a client
// tunnel to the device's remote port, send a few bytes, read the echo and drop the connection,
// back to back, for a fixed time.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bench/capacity_links.hpp"
#include "bench/capacity_tls.hpp"
#include "bench/road_measures.hpp"

namespace varnwick::bench::capacity {

// The sharing machine's side: registers device `deviceId` on its own thread and io_context,
// then joins every tunnel the relay asks for. Ends its links with the object.
class EchoAgent {
 public:
  EchoAgent(const LinkServer& relay, std::string deviceId);
  ~EchoAgent();
  EchoAgent(const EchoAgent&) = delete;
  EchoAgent& operator=(const EchoAgent&) = delete;

  // The remote port the relay gave the device; throws when the register failed or took longer
  // than `limit`.
  std::uint16_t remotePort(std::chrono::steady_clock::duration limit);
  // Device tunnels joined so far, and those that failed to join (with the first one's reason).
  long joined() const { return joined_; }
  long failed() const { return failed_; }
  std::string firstFailure() const;

 private:
  LinkServer relay_;
  std::string deviceId_;
  std::atomic<long> joined_{0};
  std::atomic<long> failed_{0};
  mutable std::mutex mutex_;
  std::string firstFailure_;
  std::promise<std::uint16_t> registered_;
  std::future<std::uint16_t> port_;
  boost::asio::ssl::context tls_;
  // Declared after everything its coroutines use, so that they are gone first.
  boost::asio::io_context io_{1};
  std::thread thread_;

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> echo(std::string connId);
  void noteFailure(const std::string& text);
};

struct ChurnSetting {
  LinkServer relay;
  std::uint16_t remotePort = 0;
  int clientThreads = 2;
  int workersPerThread = 4;
  std::chrono::steady_clock::duration duration{};
};

// Runs the client workers for the setting's duration and waits for the last tunnel to end: the
// tunnels whose echo came back unchanged, each one's set-up (connect start → echo received), and
// what the first client tunnel's TLS handshake settled on.
LoadResult churnTunnels(const ChurnSetting& setting);

}  // namespace varnwick::bench::capacity
