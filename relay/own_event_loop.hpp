// The life of a relay-facing thread: one single-threaded io_context, one task on it, run on the
// calling thread until the task ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/coroutine.hpp"
#include "control/control_state.hpp"

namespace varnwick::relay {

// Runs the task made by `makeTask()` to its end. Returns the failure text when the event loop
// cannot be created (the task never starts). An exception that escapes the task, or the event
// loop itself, is handed to `onUnexpected` as text, so a role's failure never ends the process.
//
// Given the run of a role's start, the task belongs to it: when the run ends, the event loop stops
// at once, whatever the task waits for (a connection, a message, a pause), and the task is
// abandoned with every connection it holds. So a stop reaches the task even while its relay stays
// silent, and nothing of the task runs after it, not even its reaction to a message already in.
template <class MakeTask, class OnUnexpected>
std::optional<std::string> runOnOwnEventLoop(MakeTask makeTask, OnUnexpected onUnexpected,
                                             control::RoleRun* run = nullptr) {
  std::unique_ptr<boost::asio::io_context> io;
  try {
    io = std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
  // Declared after the loop, so that it is unregistered before the loop goes. Stopping a loop is
  // safe from any thread, and a loop stopped before it runs does not run at all.
  std::unique_ptr<control::RoleRun::Watch> stopWithRun;
  if (run) stopWithRun = run->watch([&loop = *io] { loop.stop(); });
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
