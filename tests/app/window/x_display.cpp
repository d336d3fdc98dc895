#include "tests/app/window/x_display.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

// Xlib last: its macros (None, Status, Bool, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varnwick::testing {
namespace {

std::filesystem::path findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (std::filesystem::exists(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "/usr/bin/" + program;  // fails to start, and the test says so
}

Display* asDisplay(void* display) { return static_cast<Display*>(display); }

// Lets a window that vanished between two calls read as an empty answer instead of ending the
// test process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // -displayfd makes the server pick a free display number and print it once it accepts
  // clients: the ready signal.
  server_ = std::make_unique<ProgramProcess>(
      findOnPath("Xvfb"), std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
                                                   "tcp", "-noreset"});
  eventually([this] { return server_->standardOutput().find('\n') != std::string::npos || !server_->running(); },
             std::chrono::seconds(30));
  const std::string output = server_->standardOutput();
  if (const auto end = output.find('\n'); end != std::string::npos && end > 0) {
    name_ = ":" + output.substr(0, end);
  }
}

WindowProbe::WindowProbe(const std::string& displayName) {
  XSetErrorHandler(ignoreErrors);
  display_ = XOpenDisplay(displayName.c_str());
}

WindowProbe::~WindowProbe() {
  if (display_) XCloseDisplay(asDisplay(display_));
}

std::optional<unsigned long> WindowProbe::findMappedWindow(const std::string& title) {
  Display* display = asDisplay(display_);
  ::Window root = DefaultRootWindow(display);
  ::Window rootReturn = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

WindowSize WindowProbe::size(unsigned long window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(asDisplay(display_), window, &attributes)) return {};
  return {attributes.width, attributes.height};
}

std::string WindowProbe::role(unsigned long window) {
  Display* display = asDisplay(display_);
  XTextProperty property{};
  const Atom roleAtom = XInternAtom(display, "WM_WINDOW_ROLE", False);
  if (!XGetTextProperty(display, window, &property, roleAtom) || property.value == nullptr) return {};
  std::string role(reinterpret_cast<const char*>(property.value), property.nitems);
  XFree(property.value);
  return role;
}

std::optional<WindowSize> WindowProbe::minimumSizeHint(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(asDisplay(display_), window, &hints, &supplied) || !(hints.flags & PMinSize)) {
    return std::nullopt;
  }
  return WindowSize{hints.min_width, hints.min_height};
}

void WindowProbe::resize(unsigned long window, WindowSize size) {
  XResizeWindow(asDisplay(display_), window, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
  XSync(asDisplay(display_), False);
}

void WindowProbe::requestClose(unsigned long window) {
  Display* display = asDisplay(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

}  // namespace varnwick::testing
