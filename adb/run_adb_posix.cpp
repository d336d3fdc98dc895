// The only file that includes Boost.Process: it is header-only and heavy, so it is compiled once.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "adb/adb_output.hpp"
#include "adb/adb_tool.hpp"

namespace varnwick::adb {

namespace asio = boost::asio;
namespace process = boost::process::v2;

namespace {

// The child keeps only its three standard streams. Boost 1.81 closes just the descriptors above
// its own error pipe, so the ones below it (the control service's listening socket among them)
// would pass to the ADB server that `adb start-server` leaves running, and 127.0.0.1:8765 would
// stay taken after the program ends. Runs in the child between fork and exec.
struct OnlyStandardStreams {
  template <class Launcher, class Path>
  boost::system::error_code on_exec_setup(Launcher&, const Path&, const char* const*&) const {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return {};
    // Kernels before 5.11 know no close-on-exec range: mark each descriptor in turn.
    rlimit limit{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                            : 1 << 16;
    for (int descriptor = 3; descriptor < highest; ++descriptor) ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    return {};
  }
};

}  // namespace

// GCC 12 inlines Boost.Process's reset of its descriptor list here and then warns about a copy
// it cannot bound; the copy is of three ints into a vector that holds them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
Result<AdbRun> runAdb(const AdbTool& tool, const std::vector<std::string>& arguments) {
  auto program = tool.locate();
  if (!program) return program.error();

  asio::io_context context;
  asio::readable_pipe out(context);
  asio::readable_pipe err(context);
  boost::system::error_code error;
  // The executor form: Boost 1.81's context form drops the error code and throws instead.
  process::process child =
      process::default_process_launcher()(context.get_executor(), error, *program, arguments,
                                          process::process_stdio{nullptr, out, err}, OnlyStandardStreams{});
  if (error) return ErrorText{describeError(error)};

  return detail::awaitAdbRun(context, child, out, err);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace varnwick::adb
