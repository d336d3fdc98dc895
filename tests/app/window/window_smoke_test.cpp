// The real windowed program on a virtual X server: its one window, its size limits, the page
// it loads from the control service on 127.0.0.1:8765, and closing it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "control/http_service.hpp"
#include "tests/app/window/x_display.hpp"
#include "tests/support/program_process.hpp"

namespace varnwick::testing {
namespace {

constexpr std::uint16_t controlPort = 8765;

// The page the test serves in place of the program's own: it calls the API the way the real
// page does, so the test also sees the window's requests pass the service's sender checks.
constexpr const char* probePage =
    "<!doctype html><meta charset=\"utf-8\"><title>probe</title>"
    "<script>fetch('/api/refresh-devices', {method: 'POST', body: '{}'});</script>";

// A control service that holds 127.0.0.1:8765 before the program starts, so the program's
// own service finds the port taken and its window loads this one's page.
class PageRecorder {
 public:
  PageRecorder() {
    control::StaticFiles files = [this](std::string_view path) -> std::optional<control::StaticFile> {
      if (path != "/index.html") return std::nullopt;
      ++pageRequests_;
      return control::StaticFile{"text/html; charset=utf-8", probePage};
    };
    control::RoleActions actions;
    actions.refreshDevices = [this](const control::ControlState&) { ++apiCalls_; };
    service_ =
        std::make_unique<control::ControlService>(control::Routes(control::ControlState{}, files, actions));
    // Only another test run holds the fixed port, and only for a moment.
    opened_ = eventually(
        [this] {
          return service_->open({boost::asio::ip::address_v4::loopback(), controlPort}).has_value();
        },
        std::chrono::seconds(30));
    if (opened_) thread_ = std::thread([this] { service_->run(); });
  }
  ~PageRecorder() {
    if (!opened_) return;
    service_->stop();
    thread_.join();
  }

  bool opened() const { return opened_; }
  int pageRequests() const { return pageRequests_; }
  int apiCalls() const { return apiCalls_; }

 private:
  std::atomic<int> pageRequests_{0};
  std::atomic<int> apiCalls_{0};
  std::unique_ptr<control::ControlService> service_;
  std::thread thread_;
  bool opened_ = false;
};

// A fresh data folder per run, so the web view's storage and caches stay out of the machine's.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnwick-window-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string sub(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::map<std::string, std::optional<std::string>> windowEnvironment(const std::string& display,
                                                                    const ScratchFolder& scratch) {
  return {{"DISPLAY", display},
          {"GDK_BACKEND", "x11"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"NO_AT_BRIDGE", "1"},
          {"XDG_DATA_HOME", scratch.sub("data")},
          {"XDG_CACHE_HOME", scratch.sub("cache")},
          {"XDG_CONFIG_HOME", scratch.sub("config")}};
}

TEST(DesktopWindow, ShowsThePageFrom8765InAWindowThatKeepsItsLimitsAndClosesTheProgram) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start: " << display.serverOutput();
  WindowProbe probe(display.name());
  ASSERT_TRUE(probe.connected()) << "cannot connect to " << display.name();
  PageRecorder recorder;
  ASSERT_TRUE(recorder.opened()) << "127.0.0.1:8765 stayed taken";

  ScratchFolder scratch;
  ProgramProcess program(VARNWICK_WINDOW_PROGRAM, {}, windowEnvironment(display.name(), scratch));

  std::optional<unsigned long> window;
  eventually(
      [&] {
        window = probe.findMappedWindow("Varnwick Client");
        return window.has_value() || !program.running();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value()) << "no window titled \"Varnwick Client\"; the program said: "
                                  << program.standardError();
  EXPECT_EQ(probe.size(*window), (WindowSize{1000, 720}));
  EXPECT_EQ(probe.role(*window), "varnwick");
  EXPECT_EQ(probe.minimumSizeHint(*window), (WindowSize{680, 520}));

  // The window asked the control service on 127.0.0.1:8765 for its page, and the page's own
  // API call got through as well.
  EXPECT_TRUE(eventually([&] { return recorder.pageRequests() > 0; }, std::chrono::seconds(60)))
      << program.standardError();
  EXPECT_TRUE(eventually([&] { return recorder.apiCalls() > 0; }, std::chrono::seconds(60)))
      << program.standardError();
  // The program's own service found the port taken, said so, and the window went on.
  EXPECT_TRUE(program.standardError().starts_with("local UI error: ")) << program.standardError();
  EXPECT_TRUE(program.running());

  const struct {
    WindowSize asked;
    WindowSize result;
  } resizes[] = {
      {{300, 200}, {680, 520}}, {{1200, 900}, {1200, 900}}, {{600, 800}, {680, 800}},
      {{900, 400}, {900, 520}}, {{680, 520}, {680, 520}},
  };
  for (const auto& r : resizes) {
    probe.resize(*window, r.asked);
    EXPECT_TRUE(eventually([&] { return probe.size(*window) == r.result; }, std::chrono::seconds(20)))
        << "asked " << r.asked.width << "x" << r.asked.height << ", got " << probe.size(*window).width << "x"
        << probe.size(*window).height;
  }

  probe.requestClose(*window);
  const auto status = program.waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the program outlived its window";
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(DesktopWindow, WithoutADisplayTheProgramEndsWithItsFailureReport) {
  ScratchFolder scratch;
  auto environment = windowEnvironment(":65000", scratch);
  ProgramProcess program(VARNWICK_WINDOW_PROGRAM, {}, environment);
  const auto status = program.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running without a display";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  const std::string report = program.standardError();
  EXPECT_NE(report.find("error running Varnwick"), std::string::npos) << report;
}

}  // namespace
}  // namespace varnwick::testing
