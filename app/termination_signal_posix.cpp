#include <pthread.h>

#include <csignal>

#include "app/termination_signal.hpp"

namespace varnwick::app {

namespace {

sigset_t terminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

// Blocked before any thread starts, so every thread inherits the mask and sigwait sees them.
void prepareForTerminationSignal() {
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void waitForTerminationSignal() {
  const sigset_t signals = terminationSignals();
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace varnwick::app
