// What every coroutine of both programs shares: the completion token that hands errors back as
// values, and the one way a task's escaped failure becomes a line in its program's log.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace varnwick {

// `auto [error, n] = co_await socket.async_read_some(buffer, awaitTuple);`: the error comes
// back as a value rather than as an exception, so each call site says what a failure means.
inline constexpr auto awaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The failure's own text: what() of a standard exception, "unknown failure" for anything else.
inline std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The completion of a spawned task: a failure that escaped it is handed, as its text, to `sink`,
// which each program supplies (its log, its standard error, a role's page log).
template <class Sink>
auto reportFailure(Sink sink) {
  return [sink = std::move(sink)](const std::exception_ptr& failure) {
    if (failure) sink(failureText(failure));
  };
}

// The sink of a task that has no log of its own: standard error, the line led by `who`.
inline auto printFailure(const char* who) {
  return reportFailure([who](const std::string& text) { std::cerr << who << ": " << text << '\n'; });
}

}  // namespace varnwick
