// Role threads are detached, in the tests as in the program. A test process that returned from
// main while one of them was still closing its TLS connection would tear OpenSSL's global state
// down under that thread. So every test process waits, after its last test, for the threads its
// tests started to end; one that has not ended by then is a thread left behind, and fails the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/process_resources.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::testing {
namespace {

// A link to a relay that has gone waits up to one retry interval (3 s) before it sees its
// role stopped; a tunnel ends as soon as its peer does.
constexpr auto patience = std::chrono::seconds(15);

int threadCount() {
  const auto sample = sampleResources(::getpid());
  return sample ? sample->threads : 0;
}

class ThreadsEnded : public ::testing::Environment {
 public:
  // Threads the runtime itself keeps stay; only those the tests added must go. ThreadSanitizer
  // starts its background thread with the process's first other thread, so one is started and
  // joined before the count is taken.
  void SetUp() override {
    std::thread([] {}).join();
    before_ = threadCount();
  }

  void TearDown() override {
    if (eventually([this] { return threadCount() <= before_; }, patience)) return;
    const int left = threadCount() - before_;
    ADD_FAILURE() << left << " thread(s) the tests started were still running " << patience.count()
                  << " s after the last test ended";
  }

 private:
  int before_ = 0;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new ThreadsEnded);

}  // namespace
}  // namespace varnwick::testing
