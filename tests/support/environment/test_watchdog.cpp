// A test that hangs must not hang the suite, and must say where it hangs. Each test gets a time
// (VARNWICK_TEST_SECONDS, which the build sets from the test's own limit); a test still running
// after it has the stacks of all its process's threads written to standard error by gdb, then
// the process ends with a failure, so the hang is diagnosed from the log alone.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace varnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Without a setting (a test binary run by hand), a test may take this long.
constexpr std::chrono::seconds defaultLimit{45};
// gdb's own time to attach and walk every thread.
constexpr auto gdbLimit = "30";

std::chrono::seconds configuredLimit() {
  const char* text = std::getenv("VARNWICK_TEST_SECONDS");
  if (text == nullptr) return defaultLimit;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || seconds <= 0) return defaultLimit;
  return std::chrono::seconds(seconds);
}

// Runs gdb on this process; waits for it, bounded by gdb's own limit.
void printAllStacks() {
  // gdb is a child of this process, which Yama's default ptrace scope would not let attach.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(::getpid());
  const char* arguments[] = {"timeout",
                             gdbLimit,
                             "gdb",
                             "-nx",
                             "-batch",
                             "-p",
                             pid.c_str(),
                             "-ex",
                             "set pagination off",
                             "-ex",
                             "info threads",
                             "-ex",
                             "thread apply all bt",
                             nullptr};
  pid_t child = 0;
  // gdb's own output goes to standard error too, where ctest shows it with the failure.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  const int failed =
      posix_spawnp(&child, "timeout", &actions, nullptr, const_cast<char**>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "watchdog: could not run gdb for the stacks (error %d)\n", failed);
    return;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Watches from a thread of its own for the whole life of the process: it is never destroyed,
// so that it cannot go away under that thread while the process exits.
class Watch {
 public:
  Watch() : limit_(configuredLimit()) {
    std::thread([this] { watch(); }).detach();
  }

  void started(const ::testing::TestInfo& test) {
    std::lock_guard guard(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = Clock::now() + limit_;
    changed_.notify_all();
  }

  void ended() {
    std::lock_guard guard(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

 private:
  [[noreturn]] void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return deadline_.has_value(); });
      const auto deadline = *deadline_;
      if (changed_.wait_until(lock, deadline, [&] { return deadline_ != deadline; })) continue;
      std::fprintf(stderr, "\nwatchdog: %s is still running after %lld s; the stacks of all threads follow\n",
                   name_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      printAllStacks();
      std::fprintf(stderr, "watchdog: %s timed out after %lld s\n", name_.c_str(),
                   static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> deadline_;
  std::string name_;
};

Watch* const watch = new Watch;

class Watchdog : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override { watch->started(test); }
  void OnTestEnd(const ::testing::TestInfo&) override { watch->ended(); }
};

[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
}  // namespace varnwick::testing
