// The completion handler for a task that a loopback fixture spawns: a failure is printed with
// the fixture's name and ends only that task, never the test process.
#pragma once

#include <exception>
#include <iostream>

namespace varnwick::testing {

inline auto reportTaskFailure(const char* fixture) {
  return [fixture](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::cerr << fixture << ": " << error.what() << "\n";
    }
  };
}

}  // namespace varnwick::testing
