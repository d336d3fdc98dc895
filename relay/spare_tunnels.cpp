#include "relay/spare_tunnels.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <system_error>
#include <thread>

#include "base/coroutine.hpp"
#include "relay/own_event_loop.hpp"

namespace varnwick::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the owner and the spare's thread share. The owner hands work over or closes the spare only
// while it waits; the thread alone ends the waiting otherwise.
struct Spare {
  enum class State { waiting, handedOver, closed };

  std::mutex mutex;
  State state = State::waiting;
  // Whether a connection is open or opening: a spare pausing after a failure takes no tunnel,
  // which then opens its own connection at once.
  bool holding = true;
  std::optional<TunnelWork> work;
  std::function<void(const std::string&)> onUnexpected;  // the handed-over tunnel's
  // The thread's event loop while it runs, and the timer its waiting task sleeps on: a change of
  // state cancels the timer, so the task looks again at once.
  asio::io_context* loop = nullptr;
  std::weak_ptr<asio::steady_timer> alarm;

  void wakeLocked() {
    if (!loop) return;
    asio::post(*loop, [alarm = alarm] {
      if (const auto timer = alarm.lock()) timer->cancel();
    });
  }
};

namespace {

// One connection of a spare, opening or opened. Its opening holds it until it ends, so a
// connection let go while it opens stays whole until its dropped socket ends the opening.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : ready(executor) {}

  ReadyConnection ready;
  Clock::time_point started = Clock::now();
  bool done = false;
  bool opened = false;

  bool usable() const { return done && opened && !ready.relayHasClosed(); }
  Clock::duration age(Clock::time_point now) const { return now - started; }
};

asio::awaitable<void> openInto(std::shared_ptr<Connection> connection, RelayEndpoint endpoint) {
  // A failure needs no word: the tunnel that takes this spare opens its own connection.
  connection->opened = (co_await openAhead(connection->ready, endpoint)).has_value();
}

// The opening runs beside the waiting, so that a stop or the end of the spare's time can drop a
// connection whose relay does not answer.
std::shared_ptr<Connection> startOpening(const asio::any_io_executor& executor, const RelayEndpoint& endpoint,
                                         const std::shared_ptr<asio::steady_timer>& alarm) {
  auto connection = std::make_shared<Connection>(executor);
  asio::co_spawn(executor, openInto(connection, endpoint), [connection, alarm](const std::exception_ptr&) {
    connection->done = true;
    alarm->cancel();
  });
  return connection;
}

// A connection that is no longer wanted: an opened one is closed once the tickets the relay sent
// on it are taken in, so that the one after it resumes its session; one still opening at once.
void letGo(std::shared_ptr<Connection>& connection, const asio::any_io_executor& executor) {
  if (!connection) return;
  if (connection->usable()) {
    asio::co_spawn(executor, closeUnused(std::move(connection->ready)), [](const std::exception_ptr&) {});
  } else {
    connection->ready.drop();
  }
  connection.reset();
}

struct SpareRules {
  SpareKeeping keeping;
  SpareRenewal renewal;
  // Whether the role wants a spare now: it runs and, for a kept spare, a link is up.
  std::function<bool()> wanted;
};

// The spare's connections on its thread: the one that waits, and the one opening to take its
// place (a kept spare's successor).
class SpareConnections {
 public:
  SpareConnections(asio::any_io_executor executor, RelayEndpoint endpoint, const SpareRules& rules)
      : executor_(std::move(executor)),
        endpoint_(std::move(endpoint)),
        kept_(rules.keeping == SpareKeeping::whileLinksUp),
        renewal_(rules.renewal),
        pause_(renewal_.firstPause) {}

  bool kept() const { return kept_; }
  bool holding() const { return current_ || next_; }
  bool empty() const { return !current_; }
  const std::shared_ptr<asio::steady_timer>& alarm() const { return alarm_; }

  void open() { current_ = startOpening(executor_, endpoint_, alarm_); }

  // While the spare waits: a connection that ended is replaced, and a kept one renewed in time.
  void tend(Clock::time_point now) {
    dropFailed();
    takeFinishedSuccessor();
    if (kept_) renew(now);
  }

  // Once a tunnel is handed over: true when the connection to carry it is chosen, the freshest
  // usable one. One still opening is waited for only when there is no other.
  bool chooseCarrier() {
    if (next_ && next_->usable()) replaceCurrentWithNext();
    const bool stillOpening = (current_ && !current_->done) || (next_ && !next_->done);
    if ((current_ && current_->usable()) || !stillOpening) {
      release(next_);
      return true;
    }
    return false;
  }

  // The chosen connection; one that failed to open, or none, leaves the tunnel to open its own.
  ReadyConnection takeCarrier() {
    ReadyConnection ready = current_ ? std::move(current_->ready) : ReadyConnection(executor_);
    current_.reset();
    return ready;
  }

  void releaseAll() {
    release(current_);
    release(next_);
  }

 private:
  // Failed to open, or closed by the relay (a relay that shortened its time for the upgrade).
  void dropFailed() {
    if (!current_ || !current_->done || current_->usable()) return;
    release(current_);
    current_ = std::exchange(next_, nullptr);
    if (!current_ && kept_) pauseAfterFailure();
  }

  void takeFinishedSuccessor() {
    if (!next_ || !next_->done) return;
    if (next_->usable()) {
      // The one it replaces lived to its renewal: the relay's time is as expected.
      replaceCurrentWithNext();
      pause_ = renewal_.firstPause;
    } else {
      release(next_);
      pauseAfterFailure();
    }
  }

  void renew(Clock::time_point now) {
    if (current_ && current_->age(now) >= renewal_.keptAtMost) release(current_);
    if (now < pausedUntil_ || next_) return;
    if (!current_) {
      open();
    } else if (current_->usable() && current_->age(now) >= renewal_.renewAfter) {
      next_ = startOpening(executor_, endpoint_, alarm_);
    }
  }

  void replaceCurrentWithNext() {
    release(current_);
    current_ = std::exchange(next_, nullptr);
  }

  void pauseAfterFailure() {
    pausedUntil_ = Clock::now() + pause_;
    pause_ = std::min<Clock::duration>(pause_ * 2, renewal_.longestPause);
  }

  void release(std::shared_ptr<Connection>& connection) { letGo(connection, executor_); }

  asio::any_io_executor executor_;
  RelayEndpoint endpoint_;
  bool kept_;
  SpareRenewal renewal_;
  // Cancelled at the end of every opening, so that the waiting task looks again at once.
  std::shared_ptr<asio::steady_timer> alarm_ = std::make_shared<asio::steady_timer>(executor_);
  std::shared_ptr<Connection> current_;
  std::shared_ptr<Connection> next_;
  Clock::time_point pausedUntil_{};
  Clock::duration pause_;
};

// Whether the spare waits on, is closed, or carries the tunnel handed over: decided under the
// spare's lock, so that an owner who sees the spare still waiting has made its change (a link up)
// before the spare decides to go.
Spare::State settle(Spare& spare, const SpareRules& rules, const SpareConnections& connections,
                    Clock::time_point now, Clock::time_point deadline) {
  std::lock_guard lock(spare.mutex);
  const bool over = !rules.wanted() || (!connections.kept() && (now >= deadline || connections.empty()));
  if (spare.state == Spare::State::waiting && over) spare.state = Spare::State::closed;
  spare.holding = connections.holding();
  return spare.state;
}

Spare::State stateOf(Spare& spare) {
  std::lock_guard lock(spare.mutex);
  return spare.state;
}

// Opens the connection, waits for the tunnel, the end of its time or of the role, and runs the
// tunnel when one is handed over. A kept spare renews its connection meanwhile.
asio::awaitable<void> spareTask(std::shared_ptr<Spare> spare, RelayEndpoint endpoint, SpareRules rules) {
  SpareConnections connections(co_await asio::this_coro::executor, std::move(endpoint), rules);
  const auto deadline = Clock::now() + SpareTunnels::lifetime;  // of a spare not kept
  {
    std::lock_guard lock(spare->mutex);
    spare->alarm = connections.alarm();
  }
  connections.open();
  for (;;) {
    const auto now = Clock::now();
    if (stateOf(*spare) == Spare::State::waiting) connections.tend(now);
    const auto state = settle(*spare, rules, connections, now, deadline);
    if (state == Spare::State::closed) {
      connections.releaseAll();
      co_return;
    }
    if (state == Spare::State::handedOver && connections.chooseCarrier()) break;
    // Only a waiting spare minds its deadline; otherwise the end of an opening cancels the wait.
    Clock::duration wait = SpareTunnels::lookInterval;
    if (state == Spare::State::waiting && !connections.kept()) {
      wait = std::clamp<Clock::duration>(deadline - now, {}, wait);
    }
    connections.alarm()->expires_after(wait);
    co_await connections.alarm()->async_wait(awaitTuple);
  }

  TunnelWork work;
  {
    std::lock_guard lock(spare->mutex);
    work = std::move(*spare->work);
    spare->work.reset();
  }
  co_await work.task(connections.takeCarrier());
}

// Ties the spare to its thread's event loop while it runs: the owner wakes the waiting task
// through it. Let go before the loop goes, and from then on nothing is posted to it.
class SpareOnLoop {
 public:
  SpareOnLoop(std::shared_ptr<Spare> spare, asio::io_context& loop) : spare_(std::move(spare)) {
    std::lock_guard lock(spare_->mutex);
    spare_->loop = &loop;
  }
  ~SpareOnLoop() {
    std::lock_guard lock(spare_->mutex);
    if (spare_->state == Spare::State::waiting) spare_->state = Spare::State::closed;
    spare_->loop = nullptr;
  }
  SpareOnLoop(const SpareOnLoop&) = delete;
  SpareOnLoop& operator=(const SpareOnLoop&) = delete;

 private:
  std::shared_ptr<Spare> spare_;
};

void runSpare(std::shared_ptr<Spare> spare, RelayEndpoint endpoint, SpareRules rules) {
  // A failure before the hand-over ends the spare without a word; after it, the tunnel tells of
  // it as its own thread would.
  const auto tellHandedOver = [&spare](const std::string& failure) {
    std::function<void(const std::string&)> tell;
    {
      std::lock_guard lock(spare->mutex);
      tell = spare->onUnexpected;
    }
    if (tell) tell(failure);
  };
  const auto loopFailure = runOnOwnEventLoop(
      [&] { return spareTask(spare, std::move(endpoint), std::move(rules)); }, tellHandedOver,
      [&spare](asio::io_context& loop) { return std::make_unique<SpareOnLoop>(spare, loop); });
  if (!loopFailure) return;
  std::optional<TunnelWork> work;
  {
    std::lock_guard lock(spare->mutex);
    if (spare->state == Spare::State::waiting) spare->state = Spare::State::closed;
    work = std::exchange(spare->work, std::nullopt);
  }
  // A tunnel handed over meanwhile fails as on a thread of its own.
  if (work && work->onNoEventLoop) work->onNoEventLoop(*loopFailure);
}

}  // namespace

SpareTunnels::SpareTunnels(RelayEndpoint endpoint, std::function<bool()> roleRuns, SpareKeeping keeping,
                           SpareRenewal renewal)
    : endpoint_(std::move(endpoint)), roleRuns_(std::move(roleRuns)), keeping_(keeping), renewal_(renewal) {}

// Closing fails only if its mutex cannot be locked, a broken invariant that ends the program.
SpareTunnels::~SpareTunnels() { close(); }  // NOLINT(bugprone-exception-escape): see above

bool SpareTunnels::handOver(const std::function<TunnelWork()>& makeWork) {
  std::lock_guard lock(mutex_);
  if (!current_) return false;
  std::lock_guard spareLock(current_->mutex);
  if (current_->state != Spare::State::waiting || !current_->holding) return false;
  const auto spare = std::exchange(current_, nullptr);
  spare->work = makeWork();
  spare->onUnexpected = spare->work->onUnexpected;
  spare->state = Spare::State::handedOver;
  spare->wakeLocked();
  return true;
}

void SpareTunnels::keepOneReady() {
  if (!roleRuns_()) return;
  const bool kept = keeping_ == SpareKeeping::whileLinksUp;
  if (kept && linksUp_->load() == 0) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (current_) {
    std::lock_guard spareLock(current_->mutex);
    if (current_->state == Spare::State::waiting) return;
  }
  current_ = std::make_shared<Spare>();
  SpareRules rules{keeping_, renewal_, [roleRuns = roleRuns_, links = linksUp_, kept] {
                     return roleRuns() && (!kept || *links > 0);
                   }};
  try {
    std::thread(runSpare, current_, endpoint_, std::move(rules)).detach();
  } catch (const std::system_error&) {
    // No spare this time: the next tunnel opens its connection itself.
    current_.reset();
  }
}

void SpareTunnels::linkUp() {
  ++*linksUp_;
  if (keeping_ == SpareKeeping::whileLinksUp) keepOneReady();
}

void SpareTunnels::linkDown() { --*linksUp_; }

void SpareTunnels::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (!current_) return;
  const auto spare = std::exchange(current_, nullptr);
  std::lock_guard spareLock(spare->mutex);
  if (spare->state != Spare::State::waiting) return;
  spare->state = Spare::State::closed;
  spare->wakeLocked();
}

}  // namespace varnwick::relay
