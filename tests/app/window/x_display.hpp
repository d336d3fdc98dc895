// A virtual X server for the window tests, and what a window manager would see of a window
// on it. Kept free of Xlib's headers, whose macros clash with everything else.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/program_process.hpp"

namespace varnwick::testing {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// Xvfb on the first free display number, ended with the object.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(WindowSize screen = {1280, 1024});
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":{n}", for DISPLAY; empty when the server did not come up.
  const std::string& name() const { return name_; }
  std::string serverOutput() const { return server_->standardError(); }

 private:
  std::unique_ptr<ProgramProcess> server_;
  std::string name_;
};

// One client connection to the display that finds top-level windows and acts on them as a
// window manager or a pager would.
class WindowProbe {
 public:
  explicit WindowProbe(const std::string& displayName);
  ~WindowProbe();
  WindowProbe(const WindowProbe&) = delete;
  WindowProbe& operator=(const WindowProbe&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The first mapped window whose WM_NAME is `title`.
  std::optional<unsigned long> findMappedWindow(const std::string& title);
  WindowSize size(unsigned long window);
  // The WM_WINDOW_ROLE property, which GTK fills from the window's role.
  std::string role(unsigned long window);
  // The program's minimum size as it announces it in WM_NORMAL_HINTS.
  std::optional<WindowSize> minimumSizeHint(unsigned long window);
  void resize(unsigned long window, WindowSize size);
  // What a window manager's close button does: a WM_DELETE_WINDOW message.
  void requestClose(unsigned long window);
  // The window's pixels as they are on the screen, written as a PNG image; false when they
  // cannot be read or the file cannot be written.
  bool screenshot(unsigned long window, const std::filesystem::path& file);

 private:
  void* display_ = nullptr;  // Display*
};

}  // namespace varnwick::testing
