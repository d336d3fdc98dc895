// The desktop window that shows the control page. A narrow platform layer: one window with a
// web view, then the platform's event loop on the calling thread. Each platform has its own
// backend file beside this header.
#pragma once

#include <string>

namespace varnwick::app {

struct WindowSpec {
  std::string label;  // the window's identifier inside the application
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool resizable = true;
};

// Creates the window and runs the event loop. Closing the window ends the process at once, so
// this returns only when the window host cannot start, with the host's own report.
std::string runWindow(const WindowSpec& spec);

}  // namespace varnwick::app
