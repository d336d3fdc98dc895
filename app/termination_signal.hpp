// How the program without its window is told to end: SIGINT/SIGTERM on POSIX systems, a console
// control event (Ctrl+C, Ctrl+Break, closing the console, log-off, shut-down) on Windows.
#pragma once

namespace varnwick::app {

// Called first in main, before any thread starts, so that the request reaches the waiter and
// ends no other thread by default.
void prepareForTerminationSignal();

// Blocks the calling thread until the program is told to end.
void waitForTerminationSignal();

}  // namespace varnwick::app
