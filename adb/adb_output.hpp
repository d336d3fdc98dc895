// What runAdb does on every platform once adb has started: read its two pipes to their end and
// wait for it. Shared by the platform files, which differ only in how adb is started.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "adb/adb_tool.hpp"
#include "base/coroutine.hpp"

namespace varnwick::adb::detail {

// adb prints a few lines; anything beyond this is read and dropped so the child never blocks.
inline constexpr std::size_t outputLimit = 4 * 1024 * 1024;

inline boost::asio::awaitable<void> collect(boost::asio::readable_pipe& pipe, std::string& into) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [error, size] = co_await pipe.async_read_some(boost::asio::buffer(chunk), awaitTuple);
    into.append(chunk.data(), std::min(size, outputLimit - std::min(outputLimit, into.size())));
    if (error) co_return;
  }
}

// Runs `context` until `child` has ended and its output is read. `adb start-server` starts a
// server that may keep a copy of the pipes for a moment, so once the process has ended the pipes
// get a short grace and are then given up: what the process itself wrote is in them by then.
template <class Child>
Result<AdbRun> awaitAdbRun(boost::asio::io_context& context, Child& child, boost::asio::readable_pipe& out,
                           boost::asio::readable_pipe& err) {
  AdbRun run;
  int openPipes = 2;
  boost::asio::steady_timer grace(context);
  auto pipeDone = [&](const std::exception_ptr& failure) {
    if (--openPipes == 0) grace.cancel();
    if (failure) std::rethrow_exception(failure);
  };
  boost::asio::co_spawn(context, collect(out, run.standardOutput), pipeDone);
  boost::asio::co_spawn(context, collect(err, run.standardError), pipeDone);
  boost::system::error_code waitError;
  child.async_wait([&](boost::system::error_code failure, int code) {
    waitError = failure;
    run.exitCode = code;
    if (openPipes == 0) return;
    grace.expires_after(std::chrono::seconds(1));
    grace.async_wait([&](boost::system::error_code cancelled) {
      if (cancelled) return;
      boost::system::error_code ignored;
      out.close(ignored);
      err.close(ignored);
    });
  });
  context.run();
  if (waitError) return ErrorText{describeError(waitError)};
  child.detach();  // already waited for: nothing left to terminate
  return run;
}

}  // namespace varnwick::adb::detail
