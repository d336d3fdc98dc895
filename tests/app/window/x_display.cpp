/*
 * Starts a private X server for a test, then inspects and drives windows on it over a separate
 * client connection. VirtualDisplay launches Xvfb, waits until it reports its display number and
 * turns that into the name a WindowProbe opens. The probe looks up a window id by title, and its
 * other methods take that id and ask the server afresh on each call. A window that has gone gives
 * an empty or false answer, because X errors are swallowed. The probe needs connected() to be true
 * before anything else is called on it. Screenshots pass through a small PNG writer built on zlib.
 */
#include "tests/app/window/x_display.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Xlib last: its macros (None, Status, Bool, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varnwick::testing {
namespace {

// Tries the PATH folders in order and returns the first entry that exists. An empty entry means
// the current folder, so "/a::/b" tries /a, then ".", then /b.
std::filesystem::path findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With <= a trailing colon still yields its empty last folder: for "/a:" start becomes 3, the
  // size, and substr(3) is valid and empty.
  while (start <= folders.size()) {
    const std::size_t end = folders.find(':', start);
    const std::string folder =
        folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (std::filesystem::exists(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "/usr/bin/" + program;  // fails to start, and the test says so
}

// A PNG file of 8-bit RGB rows: the signature, then the IHDR, IDAT and IEND chunks.
bool writePng(const std::filesystem::path& file, int width, int height,
              const std::vector<std::uint8_t>& rgb) {
  std::vector<std::uint8_t> rows;  // each row after its filter byte 0 (none)
  rows.reserve(rgb.size() + static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows.push_back(0);
    // Rows are packed without padding, so rgb must hold width * height * 3 bytes. A 2 x 2 image
    // has 12, which become 14 with the two filter bytes.
    const auto* row = rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    rows.insert(rows.end(), row, row + static_cast<std::size_t>(width) * 3);
  }
  // The worst-case size, so compress2 cannot run out of room. packedSize goes in as the capacity
  // and comes back as the length used, hence the resize below.
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 6) != Z_OK)
    return false;
  packed.resize(packedSize);

  std::ofstream out(file, std::ios::binary);
  const auto bigEndian = [](std::string& to, std::uint32_t value) {
    // Highest byte first, as PNG wants: 1280 (0x500) becomes 00 00 05 00.
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<char>(value >> shift));
  };
  const auto chunk = [&](const char* type, const std::string& data) {
    std::string bytes;
    bigEndian(bytes, static_cast<std::uint32_t>(data.size()));
    bytes += type;
    bytes += data;
    // The length field counts the data alone, while the CRC covers type and data, so it skips the
    // first 4 bytes. IEND has no data and still gets a CRC over its four letters.
    const auto* checked = reinterpret_cast<const Bytef*>(bytes.data() + 4);
    bigEndian(bytes, static_cast<std::uint32_t>(crc32(0, checked, static_cast<uInt>(bytes.size() - 4))));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  out.write("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  bigEndian(header, static_cast<std::uint32_t>(width));
  bigEndian(header, static_cast<std::uint32_t>(height));
  // The braces build the string from five chars; a quoted literal would stop at the first zero.
  header += std::string{8, 2, 0, 0, 0};  // 8 bits, RGB, deflate, no filter method, no interlace
  chunk("IHDR", header);
  chunk("IDAT", std::string(packed.begin(), packed.end()));
  chunk("IEND", "");
  // The stream keeps its failure state, so a file that could not be opened is reported here
  // although nothing above checks for it.
  return static_cast<bool>(out);
}

Display* asDisplay(void* display) { return static_cast<Display*>(display); }

// Lets a window that vanished between two calls read as an empty answer instead of ending the
// test process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

VirtualDisplay::VirtualDisplay(WindowSize screen) {
  // -displayfd makes the server pick a free display number and print it once it accepts
  // clients: the ready signal.
  const std::string depth24 = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
  // Descriptor 1 is standard output, which is where the number is read back. With -noreset the
  // server keeps its state when the last client disconnects.
  server_ = std::make_unique<ProgramProcess>(
      findOnPath("Xvfb"),
      std::vector<std::string>{"-displayfd", "1", "-screen", "0", depth24, "-nolisten", "tcp", "-noreset"});
  // Waits for the newline, since "9" may be just the first part of "99". A server that has exited
  // ends the wait early instead of using up the 30 seconds.
  eventually(
      [this] { return server_->standardOutput().find('\n') != std::string::npos || !server_->running(); },
      std::chrono::seconds(30));
  const std::string output = server_->standardOutput();
  // "99" and a newline give ":99". A timeout, an exit or an empty line leaves name_ empty.
  if (const auto end = output.find('\n'); end != std::string::npos && end > 0) {
    name_ = ":" + output.substr(0, end);
  }
}

WindowProbe::WindowProbe(const std::string& displayName) {
  // The handler applies to the whole process, not to one connection, and stays after the probe is
  // gone. Xlib's default handler would exit on an error.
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
  // Looks at direct children of the root only, so a window placed inside another one's frame is
  // not found. They come in stacking order, lowest first.
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      // The window may vanish after its name was read, so the attributes call is checked too.
      // IsViewable also rules out windows that exist but are not mapped yet.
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
  // False creates the atom if no client has used it yet, so a missing role shows up as a missing
  // property below.
  const Atom roleAtom = XInternAtom(display, "WM_WINDOW_ROLE", False);
  if (!XGetTextProperty(display, window, &property, roleAtom) || property.value == nullptr) return {};
  std::string role(reinterpret_cast<const char*>(property.value), property.nitems);
  XFree(property.value);
  return role;
}

std::optional<WindowSize> WindowProbe::minimumSizeHint(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  // Hints can be present without a minimum; the flag tells that apart from a minimum of 0 x 0.
  if (!XGetWMNormalHints(asDisplay(display_), window, &hints, &supplied) || !(hints.flags & PMinSize)) {
    return std::nullopt;
  }
  return WindowSize{hints.min_width, hints.min_height};
}

void WindowProbe::resize(unsigned long window, WindowSize size) {
  XResizeWindow(asDisplay(display_), window, static_cast<unsigned>(size.width),
                static_cast<unsigned>(size.height));
  // Sends the buffered request and waits until the server has handled it. The program may still
  // react to its new size later.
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
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

bool WindowProbe::screenshot(unsigned long window, const std::filesystem::path& file) {
  Display* display = asDisplay(display_);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  // The server refuses this for a window that is unmapped or partly off the screen; the error is
  // ignored and the result is null.
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  // The virtual screen is true colour: each pixel's channels sit under the image's masks.
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    // Moves the mask down to bit 0 and counts the steps, then scales to 0..255. Mask 0xFF0000 with
    // pixel 0x336699 gives shift 16 and 0x33; a 5-bit channel at 31 gives 255.
    for (; mask != 0 && (mask & 1) == 0; mask >>= 1) ++shift;
    return static_cast<std::uint8_t>(mask == 0 ? 0 : ((pixel >> shift) & mask) * 255 / mask);
  };
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb.push_back(channel(pixel, image->red_mask));
      rgb.push_back(channel(pixel, image->green_mask));
      rgb.push_back(channel(pixel, image->blue_mask));
    }
  }
  const bool written = writePng(file, image->width, image->height, rgb);
  // Frees the pixels along with the structure, so it has to follow writePng, which still reads the
  // image's size.
  XDestroyImage(image);
  return written;
}

}  // namespace varnwick::testing
