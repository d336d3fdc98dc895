// One-line error texts shared by every module.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <stdexcept>
#include <string>

namespace varnwick {

// A failure told by its own one-line text; the error half of every fallible boundary.
struct ErrorText {
  std::string text;
};

template <class T>
using Result = boost::system::result<T, ErrorText>;

// What Result<T>::value() throws when it holds an error; found by argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const ErrorText& error, const boost::source_location&) {
  throw std::runtime_error(error.text);
}

// Operating-system errors read as the system's message followed by " (os error N)"; errors
// of other origins (TLS, the HTTP layer, end of stream) as their library's message alone.
std::string describeError(const boost::system::error_code& error);

}  // namespace varnwick
