// A role's next tunnel, started ahead: a thread of its own whose event loop opens a connection to
// the relay (TCP and TLS, the upgrade not yet sent) and waits for the tunnel it will carry. adb
// opens its connections in bursts, often two for one command; a tunnel that finds the spare
// waiting sends only its upgrade, three round trips sooner on a long link.
//
// Connect mode opens a spare only when a tunnel of the role has just started, and it closes
// unused after a few seconds: an idle connect role holds none and opens nothing. Its client leg
// is not what a first connection after a quiet spell waits for once the device side is ready.
//
// Share mode keeps one spare while at least one of its devices is registered, quiet or not: the
// device leg of a tunnel starts only when the relay's "tunnel-open" has crossed it, so the first
// connection after a quiet spell would otherwise pay TCP, TLS and the upgrade there, behind the
// client leg's own. An idle share role therefore holds one connection (one per start, whatever
// the number of devices). A relay drops a connection that sends no upgrade within its handshake
// time (ours: 10 s, a tenth of it under pressure), so the kept spare is renewed well inside it:
// its successor opens a little before it is closed, each one a resumed TLS session. A spare the
// relay closes before its renewal, or that fails to open, is followed by a pause that doubles up
// to a minute, so a relay that shrinks its time is never hit in a loop.
//
// A spare that is not used is closed by the program before it sent anything, which the relay
// does not log.
#pragma once

#include <atomic>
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

// When a role holds a spare.
enum class SpareKeeping {
  afterTunnels,  // for `lifetime` after each tunnel of the role started (connect mode)
  whileLinksUp,  // all the time at least one link is up, renewed (share mode)
};

// The renewal of a spare kept while links are up. Every span counts from the start of the
// connection's opening, as the relay's handshake time counts from its accept.
struct SpareRenewal {
  // The successor starts opening after this; the spare is closed as soon as it is ready.
  std::chrono::milliseconds renewAfter{5000};
  // A spare whose successor could not be opened is closed at this age all the same.
  std::chrono::milliseconds keptAtMost{7000};
  // The first pause after a spare the relay closed before its renewal, or one that failed to
  // open; each one after it doubles, up to `longestPause`, until a spare lives to its renewal.
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{60000};
};

// The spare of one role (one connect-mode start, or one share-mode start for all its devices).
// Its members may be called from any thread.
class SpareTunnels {
 public:
  // How long a spare kept after a tunnel waits for the next one, from the moment its opening
  // starts.
  static constexpr auto lifetime = std::chrono::seconds(3);
  // How often a waiting spare looks at `roleRuns`, its links and its connection: a stopped
  // role's spare closes within this.
  static constexpr auto lookInterval = std::chrono::milliseconds(50);

  SpareTunnels(RelayEndpoint endpoint, std::function<bool()> roleRuns,
               SpareKeeping keeping = SpareKeeping::afterTunnels, SpareRenewal renewal = {});
  ~SpareTunnels();  // close()
  SpareTunnels(const SpareTunnels&) = delete;
  SpareTunnels& operator=(const SpareTunnels&) = delete;

  // Hands the tunnel that `makeWork` builds to the spare, whose thread runs it from now on; the
  // spare may still be opening. False, and nothing built, when no spare waits: the caller starts
  // its tunnel as before.
  bool handOver(const std::function<TunnelWork()>& makeWork);

  // A tunnel of the role has just started: opens a spare for the next one unless one waits
  // (kept while links are up: only while one is).
  void keepOneReady();

  // A link of the role is up (registered at the relay), or no longer. With
  // SpareKeeping::whileLinksUp the first one up opens the spare, and when the last one is down
  // the spare closes within lookInterval.
  void linkUp();
  void linkDown();

  // Closes a waiting spare at once and opens none from now on.
  void close();

 private:
  std::mutex mutex_;
  RelayEndpoint endpoint_;
  std::function<bool()> roleRuns_;
  SpareKeeping keeping_;
  SpareRenewal renewal_;
  // Read by the spares' threads, which may outlive this object.
  std::shared_ptr<std::atomic<int>> linksUp_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Spare> current_;
  bool closed_ = false;
};

}  // namespace varnwick::relay
