#include "relay/spare_tunnels.hpp"
#include "base/coroutine.hpp"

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
  // The thread's event loop while it exists, and the timer its waiting task sleeps on: a change of
  // state cancels the timer, so the task looks again at once.
  std::shared_ptr<asio::io_context> loop;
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

// Opens the connection, waits for the tunnel, the end of its time or of the role, and runs the
// tunnel when one is handed over. A kept spare renews its connection meanwhile.
asio::awaitable<void> spareTask(std::shared_ptr<Spare> spare, RelayEndpoint endpoint, SpareRules rules) {
  const auto executor = co_await asio::this_coro::executor;
  const bool kept = rules.keeping == SpareKeeping::whileLinksUp;
  const auto& renewal = rules.renewal;
  const auto deadline = Clock::now() + SpareTunnels::lifetime;  // of a spare not kept
  const auto alarm = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard lock(spare->mutex);
    spare->alarm = alarm;
  }
  // The connection that waits, and the one opening to take its place.
  auto current = startOpening(executor, endpoint, alarm);
  std::shared_ptr<Connection> next;
  Clock::time_point pausedUntil{};
  Clock::duration pause = renewal.firstPause;
  const auto release = [&executor](std::shared_ptr<Connection>& connection) { letGo(connection, executor); };
  const auto pauseAfterFailure = [&] {
    pausedUntil = Clock::now() + pause;
    pause = std::min<Clock::duration>(pause * 2, renewal.longestPause);
  };

  for (;;) {
    const auto now = Clock::now();
    Spare::State state;
    {
      std::lock_guard lock(spare->mutex);
      state = spare->state;
    }
    if (state == Spare::State::waiting) {
      // Failed to open, or closed by the relay (a relay that shortened its time for the upgrade).
      if (current && current->done && !current->usable()) {
        release(current);
        current = std::exchange(next, nullptr);
        if (!current && kept) pauseAfterFailure();
      }
      if (next && next->done) {
        if (next->usable()) {
          // The one it replaces lived to its renewal: the relay's time is as expected.
          release(current);
          current = std::exchange(next, nullptr);
          pause = renewal.firstPause;
        } else {
          release(next);
          pauseAfterFailure();
        }
      }
      if (kept) {
        if (current && current->age(now) >= renewal.keptAtMost) release(current);
        if (now >= pausedUntil && !current && !next) {
          current = startOpening(executor, endpoint, alarm);
        } else if (now >= pausedUntil && current && current->usable() && !next &&
                   current->age(now) >= renewal.renewAfter) {
          next = startOpening(executor, endpoint, alarm);
        }
      }
    }
    {
      std::lock_guard lock(spare->mutex);
      // Looked at under the spare's lock, so that an owner who sees the spare still waiting has
      // made its change (a link up) before the spare decides to go.
      const bool over = !rules.wanted() || (!kept && (now >= deadline || !current));
      if (spare->state == Spare::State::waiting && over) spare->state = Spare::State::closed;
      spare->holding = current || next;
      state = spare->state;
    }
    if (state == Spare::State::closed) {
      release(current);
      release(next);
      co_return;
    }
    if (state == Spare::State::handedOver) {
      // The freshest connection that can be used carries the tunnel; one still opening is waited
      // for only when there is no other.
      if (next && next->usable()) {
        release(current);
        current = std::exchange(next, nullptr);
      }
      const bool stillOpening = (current && !current->done) || (next && !next->done);
      if ((current && current->usable()) || !stillOpening) {
        release(next);
        break;
      }
    }
    // Only a waiting spare minds its deadline; otherwise the end of an opening cancels the wait.
    Clock::duration wait = SpareTunnels::lookInterval;
    if (state == Spare::State::waiting && !kept) wait = std::clamp<Clock::duration>(deadline - now, {}, wait);
    alarm->expires_after(wait);
    co_await alarm->async_wait(awaitTuple);
  }

  TunnelWork work;
  {
    std::lock_guard lock(spare->mutex);
    work = std::move(*spare->work);
    spare->work.reset();
  }
  // A connection that failed to open, or none: the tunnel opens its own.
  ReadyConnection ready = current ? std::move(current->ready) : ReadyConnection(executor);
  current.reset();
  co_await work.task(std::move(ready));
}

void runSpare(std::shared_ptr<Spare> spare, RelayEndpoint endpoint, SpareRules rules) {
  std::shared_ptr<asio::io_context> loop;
  std::string loopFailure;
  try {
    loop = std::make_shared<asio::io_context>(1);
  } catch (const std::exception& failure) {
    loopFailure = failure.what();
  }
  if (!loop) {
    std::optional<TunnelWork> work;
    {
      std::lock_guard lock(spare->mutex);
      if (spare->state == Spare::State::waiting) spare->state = Spare::State::closed;
      work = std::exchange(spare->work, std::nullopt);
    }
    // A tunnel handed over meanwhile fails as on a thread of its own.
    if (work && work->onNoEventLoop) work->onNoEventLoop(loopFailure);
    return;
  }
  {
    std::lock_guard lock(spare->mutex);
    spare->loop = loop;
  }
  // A failure before the hand-over ends the spare without a word; after it, the tunnel tells of
  // it as its own thread would.
  const auto report = [&spare](const std::exception_ptr& failure) {
    std::function<void(const std::string&)> tell;
    {
      std::lock_guard lock(spare->mutex);
      tell = spare->onUnexpected;
    }
    if (tell) tell(failureText(failure));
  };
  asio::co_spawn(*loop, spareTask(spare, std::move(endpoint), std::move(rules)),
                 [&report](const std::exception_ptr& failure) {
                   if (failure) report(failure);
                 });
  try {
    loop->run();
  } catch (...) {
    report(std::current_exception());
  }
  std::lock_guard lock(spare->mutex);
  if (spare->state == Spare::State::waiting) spare->state = Spare::State::closed;
  // Nothing is posted to the loop from now on; it goes with this thread.
  spare->loop.reset();
}

}  // namespace

SpareTunnels::SpareTunnels(RelayEndpoint endpoint, std::function<bool()> roleRuns, SpareKeeping keeping,
                           SpareRenewal renewal)
    : endpoint_(std::move(endpoint)), roleRuns_(std::move(roleRuns)), keeping_(keeping), renewal_(renewal) {}

SpareTunnels::~SpareTunnels() { close(); }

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
