// The life of a relay-facing thread: one single-threaded io_context, one task on it, run on the
// calling thread until the task ends. Tunnel threads, spares' threads and agent links all run so.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/coroutine.hpp"

namespace varnwick::relay {

// A loop that nothing outside it reaches while it runs.
struct Unattached {
  int operator()(boost::asio::io_context&) const { return 0; }
};

// Runs the task made by `makeTask()` to its end. Returns the failure text when the event loop
// cannot be created (the task never starts). An exception that escapes the task, or the event
// loop itself, is handed to `onUnexpected` as text, so a role's failure never ends the process.
//
// `attach(loop)` ties the loop to the outside world before the task starts (a stop that ends it,
// a hand that wakes it) and returns what holds that tie: it is let go before the loop goes, so
// nothing reaches the loop once it is gone. Stopping a loop is safe from any thread, and a loop
// stopped before it runs does not run at all; its task is then abandoned with every connection
// it holds, and nothing of it runs after that, not even its reaction to a message already in.
template <class MakeTask, class OnUnexpected, class Attach = Unattached>
std::optional<std::string> runOnOwnEventLoop(MakeTask makeTask, OnUnexpected onUnexpected,
                                             Attach attach = {}) {
  std::unique_ptr<boost::asio::io_context> io;
  try {
    io = std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
  // Declared after the loop, so that it is let go before the loop goes.
  [[maybe_unused]] const auto attached = attach(*io);
  const auto report = reportFailure([&onUnexpected](const std::string& text) { onUnexpected(text); });
  boost::asio::co_spawn(*io, makeTask(), report);
  try {
    io->run();
  } catch (...) {
    // An operation that fails as it starts (one that needs a helper thread when the system has
    // none left) throws out of run() rather than into the task. The task is abandoned: its
    // frames, and the sockets in them, go with the event loop.
    report(std::current_exception());
  }
  return std::nullopt;
}

}  // namespace varnwick::relay
