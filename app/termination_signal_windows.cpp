#include <windows.h>

#include "app/termination_signal.hpp"

namespace varnwick::app {

namespace {

HANDLE endRequested = nullptr;

// Runs on a thread of its own that the system starts; returning TRUE keeps the system from
// ending the process before the main thread has flushed its output.
BOOL WINAPI onConsoleEvent(DWORD) {
  SetEvent(endRequested);
  return TRUE;
}

}  // namespace

void prepareForTerminationSignal() {
  endRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForTerminationSignal() { WaitForSingleObject(endRequested, INFINITE); }

}  // namespace varnwick::app
