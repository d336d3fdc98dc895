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

namespace varnwick::relay {

// Runs the task made by `makeTask()` to its end. Returns the failure text when the event loop
// cannot be created (the task never starts). An exception that escapes the task is handed to
// `onUnexpected` as text, so a role's failure never ends the process.
template <class MakeTask, class OnUnexpected>
std::optional<std::string> runOnOwnEventLoop(MakeTask makeTask, OnUnexpected onUnexpected) {
  std::unique_ptr<boost::asio::io_context> io;
  try {
    io = std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
  boost::asio::co_spawn(*io, makeTask(), [&onUnexpected](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      onUnexpected(std::string(e.what()));
    } catch (...) {
      onUnexpected(std::string("unknown failure"));
    }
  });
  io->run();
  return std::nullopt;
}

}  // namespace varnwick::relay
