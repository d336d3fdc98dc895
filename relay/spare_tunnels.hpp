// A role's next tunnel, started ahead: a thread of its own whose event loop opens a connection to
// the relay (TCP and TLS, the upgrade not yet sent) and waits for the tunnel it will carry. adb
// opens its connections in bursts, often two for one command; a tunnel that finds the spare
// waiting sends only its upgrade, three round trips sooner on a long link.
//
// A spare is opened only when a tunnel of the role has just started, and it closes unused after
// a few seconds, well inside the time a relay (ours: 10 s) gives a connection to send its
// upgrade: an idle role holds none and opens nothing. A spare that is not used is closed by the
// program before it sent anything, which the relay does not log.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "relay/relay_connection.hpp"
#include "relay/relay_endpoint.hpp"

namespace varnwick::relay {

// A tunnel, as the spare's thread runs it once it is handed over.
struct TunnelWork {
  // The tunnel's task. `ready` is the connection opened ahead, empty when its opening failed;
  // the task connects through connectRelayOn, which opens a new one when it must.
  std::function<boost::asio::awaitable<void>(std::optional<ReadyConnection> ready)> task;
  // Told of a failure that escapes the task, as the tunnel's own thread would tell it.
  std::function<void(const std::string& failure)> onUnexpected;
  // Told when the spare's thread could not make its event loop after all: the task never runs.
  std::function<void(const std::string& failure)> onNoEventLoop;
};

struct Spare;

// The spare of one role (one connect-mode start, or one share-mode start for all its devices).
// Its members may be called from any thread.
class SpareTunnels {
 public:
  // How long a spare waits for its tunnel, from the moment its opening starts.
  static constexpr auto lifetime = std::chrono::seconds(3);
  // How often a waiting spare looks at `roleRuns`: a stopped role's spare closes within this.
  static constexpr auto lookInterval = std::chrono::milliseconds(50);

  SpareTunnels(RelayEndpoint endpoint, std::function<bool()> roleRuns);
  ~SpareTunnels();  // close()
  SpareTunnels(const SpareTunnels&) = delete;
  SpareTunnels& operator=(const SpareTunnels&) = delete;

  // Hands the tunnel that `makeWork` builds to the spare, whose thread runs it from now on; the
  // spare may still be opening. False, and nothing built, when no spare waits: the caller starts
  // its tunnel as before.
  bool handOver(const std::function<TunnelWork()>& makeWork);

  // A tunnel of the role has just started: opens a spare for the next one unless one waits.
  void keepOneReady();

  // Closes a waiting spare at once and opens none from now on.
  void close();

 private:
  std::mutex mutex_;
  RelayEndpoint endpoint_;
  std::function<bool()> roleRuns_;
  std::shared_ptr<Spare> current_;
  bool closed_ = false;
};

}  // namespace varnwick::relay
