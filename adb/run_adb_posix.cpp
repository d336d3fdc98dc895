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

#include "adb/adb_tool.hpp"

namespace varnwick::adb {

namespace asio = boost::asio;
namespace process = boost::process::v2;

namespace {

// adb prints a few lines; anything beyond this is read and dropped so the child never blocks.
constexpr std::size_t outputLimit = 4 * 1024 * 1024;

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

void keep(std::string& into, const char* data, std::size_t size) {
  into.append(data, std::min(size, outputLimit - std::min(outputLimit, into.size())));
}

asio::awaitable<void> collect(asio::readable_pipe& pipe, std::string& into) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [error, size] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    keep(into, chunk.data(), size);
    if (error) co_return;
  }
}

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

  // Output is read to its end; but `adb start-server` forks a server that may keep a copy of
  // the pipes for a moment, so once the process has ended the pipes get a short grace and are
  // then given up. What the process itself wrote is in the pipes by then.
  AdbRun run;
  int openPipes = 2;
  asio::steady_timer grace(context);
  auto pipeDone = [&](const std::exception_ptr& failure) {
    if (--openPipes == 0) grace.cancel();
    if (failure) std::rethrow_exception(failure);
  };
  asio::co_spawn(context, collect(out, run.standardOutput), pipeDone);
  asio::co_spawn(context, collect(err, run.standardError), pipeDone);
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
  child.detach();  // already reaped: nothing left to terminate
  return run;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace varnwick::adb
