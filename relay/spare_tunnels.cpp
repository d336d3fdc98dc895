#include "relay/spare_tunnels.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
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

struct Opening {
  bool done = false;
  bool opened = false;
};

asio::awaitable<void> openInto(ReadyConnection& ready, RelayEndpoint endpoint,
                               std::shared_ptr<Opening> opening) {
  // A failure needs no word: the tunnel that takes this spare opens its own connection.
  opening->opened = (co_await openAhead(ready, endpoint)).has_value();
}

// Opens the connection, waits for the tunnel, the end of its time or of the role, and runs the
// tunnel when one is handed over.
asio::awaitable<void> spareTask(std::shared_ptr<Spare> spare, RelayEndpoint endpoint,
                                std::function<bool()> roleRuns) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + SpareTunnels::lifetime;
  const auto alarm = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard lock(spare->mutex);
    spare->alarm = alarm;
  }
  ReadyConnection ready(executor);
  const auto opening = std::make_shared<Opening>();
  // The opening runs beside the waiting, so that a stop or the end of the spare's time can drop
  // a connection whose relay does not answer.
  asio::co_spawn(executor, openInto(ready, endpoint, opening), [opening, alarm](const std::exception_ptr&) {
    opening->done = true;
    alarm->cancel();
  });

  for (;;) {
    const bool over = Clock::now() >= deadline || !roleRuns() || (opening->done && !opening->opened);
    Spare::State state;
    {
      std::lock_guard lock(spare->mutex);
      if (spare->state == Spare::State::waiting && over) spare->state = Spare::State::closed;
      state = spare->state;
    }
    if (state == Spare::State::closed) {
      ready.drop();
      // The opening refers to `ready`: it ends first.
      if (opening->done) co_return;
    } else if (state == Spare::State::handedOver && opening->done) {
      break;
    }
    // Only a waiting spare minds its deadline; otherwise the end of the opening cancels the wait.
    Clock::duration pause = SpareTunnels::lookInterval;
    if (state == Spare::State::waiting)
      pause = std::clamp<Clock::duration>(deadline - Clock::now(), {}, pause);
    alarm->expires_after(pause);
    co_await alarm->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  TunnelWork work;
  {
    std::lock_guard lock(spare->mutex);
    work = std::move(*spare->work);
    spare->work.reset();
  }
  co_await work.task(std::move(ready));
}

void runSpare(std::shared_ptr<Spare> spare, RelayEndpoint endpoint, std::function<bool()> roleRuns) {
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
    if (!tell) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      tell(e.what());
    } catch (...) {
      tell("unknown failure");
    }
  };
  asio::co_spawn(*loop, spareTask(spare, std::move(endpoint), std::move(roleRuns)),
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

SpareTunnels::SpareTunnels(RelayEndpoint endpoint, std::function<bool()> roleRuns)
    : endpoint_(std::move(endpoint)), roleRuns_(std::move(roleRuns)) {}

SpareTunnels::~SpareTunnels() { close(); }

bool SpareTunnels::handOver(const std::function<TunnelWork()>& makeWork) {
  std::lock_guard lock(mutex_);
  if (!current_) return false;
  const auto spare = std::exchange(current_, nullptr);
  std::lock_guard spareLock(spare->mutex);
  if (spare->state != Spare::State::waiting) return false;
  spare->work = makeWork();
  spare->onUnexpected = spare->work->onUnexpected;
  spare->state = Spare::State::handedOver;
  spare->wakeLocked();
  return true;
}

void SpareTunnels::keepOneReady() {
  if (!roleRuns_()) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (current_) {
    std::lock_guard spareLock(current_->mutex);
    if (current_->state == Spare::State::waiting) return;
  }
  current_ = std::make_shared<Spare>();
  try {
    std::thread(runSpare, current_, endpoint_, roleRuns_).detach();
  } catch (const std::system_error&) {
    // No spare this time: the next tunnel opens its connection itself.
    current_.reset();
  }
}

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
