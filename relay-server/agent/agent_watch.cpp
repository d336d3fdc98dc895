#include "relay-server/agent/agent_watch.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/coroutine.hpp"
#include "relay-server/shared/relay_log.hpp"

namespace varnwick::relay_server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

AgentWatch::AgentWatch(const asio::any_io_executor& executor, std::chrono::milliseconds idle)
    : idle_(idle), period_(std::clamp<std::chrono::milliseconds>(idle / 10, 10ms, 1s)), timer_(executor) {}

AgentWatch::Entry AgentWatch::add(AgentLine& line, const char*& why) {
  line.watch_ = this;
  line.watchSlot_ = watched_.size();
  // Its silence counts from now, when its register has been answered.
  watched_.push_back(Watched{AgentLine::Clock::now(), AgentLine::Clock::time_point::min(), &line, &why});
  if (!running_) {
    running_ = true;
    // The loop ends when the last connection leaves.
    asio::co_spawn(timer_.get_executor(), run(),
                   [this, report = logFailure("agent watch")](const std::exception_ptr& failure) {
                     if (failure) running_ = false;
                     report(failure);
                   });
  }
  return {*this, line};
}

void AgentWatch::remove(AgentLine& line) {
  // The last connection takes the slot of the one that leaves.
  const auto slot = line.watchSlot_;
  if (slot + 1 != watched_.size()) {
    watched_[slot] = watched_.back();
    watched_[slot].line->watchSlot_ = slot;
  }
  watched_.pop_back();
  line.watch_ = nullptr;
  // The loop looks at the connections before it waits again, so a wait that can no longer be
  // cancelled ends it too.
  if (watched_.empty()) {
    watched_ = {};
    timer_.cancel();
  }
}

asio::awaitable<void> AgentWatch::run() {
  while (!watched_.empty()) {
    timer_.expires_after(period_);
    co_await timer_.async_wait(awaitTuple);
    look();
  }
  running_ = false;
}

void AgentWatch::look() {
  const auto now = AgentLine::Clock::now();
  for (auto& each : watched_) {
    const bool waitingForAnswer = each.pinged >= each.heard;
    if (waitingForAnswer && now - each.heard >= idle_) {
      *each.why = "timed-out";
      each.line->drop();
    } else if (!waitingForAnswer && now - each.heard >= idle_ / 2) {
      each.pinged = now;
      each.line->ping();
    }
  }
}

}  // namespace varnwick::relay_server
