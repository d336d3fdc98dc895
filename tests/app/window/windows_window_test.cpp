// The Windows program's window under Wine with its X11 driver on a virtual X server, run by
// scripts/test-windows in its network namespace and Wine prefix: varnwick.exe finds a stand-in
// WebView2 Runtime the way it finds the real one (the updater's registry record or the
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER variable) and the stand-in records what the window asks of
// it. VARNWICK_WINE names the Wine loader, VARNWICK_WINDOWS_WINDOW varnwick.exe,
// VARNWICK_WEBVIEW2_STAND_INS the folder holding the stand-in runtimes and VARNWICK_TEST_OUTPUT
// where the screenshot goes; without them the test fails, it never skips.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "tests/app/window/x_display.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/wine_names.hpp"

namespace varnwick::testing {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

constexpr std::uint16_t controlPort = 8765;
const std::string stableRecord =
    R"(HKLM\SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5})";
const std::string userStableRecord =
    R"(HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5})";
const std::string screenSettings = "HKCU\\Control Panel\\Desktop";

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string shown(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

class WindowsWindow : public ::testing::Test {
 protected:
  // Room for the window at 150 % with its frame.
  static void SetUpTestSuite() { display_ = new VirtualDisplay({2560, 1600}); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(wine_.empty()) << "VARNWICK_WINE names the Wine loader";
    ASSERT_FALSE(program_.empty()) << "VARNWICK_WINDOWS_WINDOW names varnwick.exe";
    ASSERT_FALSE(standIns_.empty()) << "VARNWICK_WEBVIEW2_STAND_INS names the stand-in runtimes' folder";
    ASSERT_FALSE(display_->name().empty())
        << "the virtual X server did not start: " << display_->serverOutput();
    probe_ = std::make_unique<WindowProbe>(display_->name());
    ASSERT_TRUE(probe_->connected());
    char pattern[] = "/tmp/varnwick-wine-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }

  void TearDown() override {
    program_process_.reset();
    // Newest first, by index: clang-tidy's clang cannot read this standard library's reversed
    // range view, so neither a reverse view nor the range loop it would suggest.
    for (std::size_t at = undo_.size(); at-- > 0;) wine(undo_[at]);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  // One Wine command that must succeed, such as `reg add`.
  void wine(const std::vector<std::string>& arguments) {
    ProgramProcess command(wine_, arguments, {{"DISPLAY", display_->name()}});
    const auto status = command.waitForExit(60s);
    std::string shownArguments;
    for (const auto& argument : arguments) shownArguments += " " + argument;
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wine" << shownArguments << ": " << command.standardError();
  }

  // A registry change for one test, undone after it whatever its outcome, so that each test
  // starts from the fresh prefix's registry.
  void change(const std::vector<std::string>& add, std::vector<std::string> undo) {
    undo_.push_back(std::move(undo));
    wine(add);
  }

  // A runtime folder as the Edge updater lays one out, holding the working stand-in.
  std::filesystem::path versionFolder(const std::string& version) {
    auto folder = scratch_ / "EdgeWebView" / "Application" / version;
    std::filesystem::create_directories(folder / "EBWebView" / "x64");
    std::filesystem::copy_file(standInFolder("stand-in") / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                               folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    return folder;
  }
  std::filesystem::path standInFolder(const std::string& name) const {
    return standIns_ / ("webview2-" + name);
  }

  void start(Environment environment) {
    environment["DISPLAY"] = display_->name();
    environment["VARNWICK_WEBVIEW2_CALLS"] = windowsPath(calls());
    environment.try_emplace("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::nullopt);
    environment.try_emplace("VARNWICK_WEBVIEW2_FAIL", std::nullopt);
    program_process_ =
        std::make_unique<ProgramProcess>(wine_, std::vector<std::string>{program_}, environment);
  }

  // The program's exit code once it ended by itself within `timeout`, or -1.
  int exitCode(std::chrono::milliseconds timeout) {
    const auto status = program_process_->waitForExit(timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  // What the program wrote to its standard error, with Windows' line ends made plain.
  std::string said() const {
    std::string text = program_process_->standardError();
    std::erase(text, '\r');
    return text;
  }

  std::filesystem::path calls() const { return scratch_ / "calls.log"; }
  std::vector<std::string> recorded() const { return linesOf(calls()); }
  bool recorded(const std::string& line) const {
    const auto lines = recorded();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The last bounds the window gave the web view, as "left top WxH".
  std::string lastBounds() const {
    const std::string prefix = "controller.put_Bounds ";
    std::string bounds;
    for (const auto& line : recorded()) {
      if (line.starts_with(prefix)) bounds = line.substr(prefix.size());
    }
    return bounds;
  }

  std::optional<unsigned long> waitForWindow() {
    std::optional<unsigned long> window;
    eventually(
        [&] {
          window = probe_->findMappedWindow("Varnwick Client");
          return window.has_value() || !program_process_->running();
        },
        60s);
    return window;
  }

  // Resizing as a window manager does, and the bounds the web view gets for it.
  void expectBoundsAfterResize(unsigned long window, WindowSize asked, const std::string& bounds) {
    probe_->resize(window, asked);
    EXPECT_TRUE(eventually([&] { return lastBounds() == bounds; }, 20s))
        << "asked " << asked.width << "x" << asked.height << ": the web view's bounds are " << lastBounds()
        << ", not " << bounds;
  }

  // Closing as a click on the window's close button does; the process must end at once.
  void expectCloseEndsTheProgram(unsigned long window) {
    const auto asked = std::chrono::steady_clock::now();
    probe_->requestClose(window);
    EXPECT_EQ(exitCode(10s), 0) << said();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << "the program ended " << took.count() << " ms after its window was asked to close\n";
    EXPECT_LT(took, 2s) << "the program took " << took.count() << " ms to end after its window was closed";
    EXPECT_TRUE(recorded("controller.Close")) << shown(recorded());
  }

  inline static VirtualDisplay* display_ = nullptr;
  const std::string wine_ = variable("VARNWICK_WINE");
  const std::string program_ = variable("VARNWICK_WINDOWS_WINDOW");
  const std::filesystem::path standIns_ = variable("VARNWICK_WEBVIEW2_STAND_INS");
  const std::filesystem::path output_ = variable("VARNWICK_TEST_OUTPUT");
  std::unique_ptr<WindowProbe> probe_;
  std::filesystem::path scratch_;
  std::unique_ptr<ProgramProcess> program_process_;
  std::vector<std::vector<std::string>> undo_;
};

// Runs first: a fresh prefix has no runtime at all.
TEST_F(WindowsWindow, WithoutARuntimeTheProgramSaysWhereItLookedAndFails) {
  start({});
  EXPECT_EQ(exitCode(30s), 1) << said();
  EXPECT_NE(
      said().find("error running Varnwick: the Microsoft Edge WebView2 Runtime is not installed (looked in: "
                  "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, the BrowserExecutableFolder policy in "),
      std::string::npos)
      << said();
  EXPECT_NE(said().find("HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState"), std::string::npos)
      << said();
  EXPECT_FALSE(probe_->findMappedWindow("Varnwick Client").has_value());
}

TEST_F(WindowsWindow, AnUnusableRuntimeGetsItsOwnSentenceAndAFailingExit) {
  std::filesystem::create_directories(scratch_ / "empty");
  const struct {
    const char* what;
    std::string folder;
    std::optional<std::string> fail;
    std::string sentence;
  } cases[] = {
      {"a folder without the library", windowsPath(scratch_ / "empty"), std::nullopt,
       "error running Varnwick: the Microsoft Edge WebView2 Runtime in " + windowsPath(scratch_ / "empty") +
           " (named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER) has no "
           "EBWebView\\x64\\EmbeddedBrowserWebView.dll\n"},
      {"a library without the entry point", windowsPath(standInFolder("without-entry-point")), std::nullopt,
       "error running Varnwick: the Microsoft Edge WebView2 Runtime in " +
           windowsPath(standInFolder("without-entry-point")) +
           " (named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER) cannot be started: its EmbeddedBrowserWebView.dll "
           "has no "
           "CreateWebViewEnvironmentWithOptionsInternal\n"},
      {"an entry point that refuses to start", windowsPath(standInFolder("stand-in")), "start",
       "error running Varnwick: the Microsoft Edge WebView2 Runtime in " +
           windowsPath(standInFolder("stand-in")) +
           " (named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER) did not start: "},
      {"an environment that fails to come up", windowsPath(standInFolder("stand-in")), "environment",
       "error running Varnwick: the Microsoft Edge WebView2 Runtime in " +
           windowsPath(standInFolder("stand-in")) +
           " (named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER) did not start: "},
      {"a web view that cannot be created", windowsPath(standInFolder("stand-in")), "controller",
       "error running Varnwick: the Microsoft Edge WebView2 Runtime did not create the web view: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(calls());
    start({{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", c.folder}, {"VARNWICK_WEBVIEW2_FAIL", c.fail}});
    // Exit code 1 is the program's own report; a crash under Wine ends otherwise.
    EXPECT_EQ(exitCode(30s), 1) << said() << shown(recorded());
    const std::string report = said();
    EXPECT_NE(report.find(c.sentence), std::string::npos) << report;
    // Each report is one line, the last.
    EXPECT_EQ(report.find('\n', report.find(c.sentence)), report.size() - 1) << report;
  }
}

TEST_F(WindowsWindow, ARuntimeOlderThanTheOldestUsableOneIsNamed) {
  const auto old = versionFolder("85.0.564.70");
  change({"reg", "add", userStableRecord, "/v", "EBWebView", "/d", windowsPath(old), "/f"},
         {"reg", "delete", userStableRecord, "/f"});
  start({});
  EXPECT_EQ(exitCode(30s), 1);
  EXPECT_NE(said().find("error running Varnwick: the Microsoft Edge WebView2 Runtime "
                        "85.0.564.70 (registered for the Stable channel in "
                        "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\"
                        "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}) is older than "
                        "86.0.616.0, the oldest Varnwick can use; update it\n"),
            std::string::npos)
      << said();
  EXPECT_TRUE(recorded().empty()) << shown(recorded());
}

// The administrators' policy names the runtime's folder when the variable does not; its value
// may hold variables of the environment, which are expanded.
TEST_F(WindowsWindow, ThePolicyFolderIsUsedExpanded) {
  const std::string policy = R"(HKCU\Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder)";
  change(
      {"reg", "add", policy, "/v", "varnwick.exe", "/t", "REG_EXPAND_SZ", "/d", "%VARNWICK_STAND_IN%", "/f"},
      {"reg", "delete", policy, "/f"});
  start({{"VARNWICK_STAND_IN", windowsPath(standInFolder("stand-in"))}, {"VARNWICK_WEBVIEW2_FAIL", "start"}});
  EXPECT_EQ(exitCode(30s), 1);
  EXPECT_NE(said().find("error running Varnwick: the Microsoft Edge WebView2 Runtime in " +
                        windowsPath(standInFolder("stand-in")) +
                        " (named by the BrowserExecutableFolder policy varnwick.exe in " + policy +
                        ") did not start: "),
            std::string::npos)
      << said();
  ASSERT_FALSE(recorded().empty());
  EXPECT_TRUE(recorded().front().starts_with("CreateWebViewEnvironmentWithOptionsInternal flag 1, kind 1, "))
      << shown(recorded());
}

// The whole life of the window with the runtime the Edge updater registered machine-wide.
TEST_F(WindowsWindow, ShowsTheControlPageAtItsLogicalSizeKeepsItsLimitsAndClosesTheProgram) {
  const auto runtime = versionFolder("120.0.2210.91");
  // The updater's record lives in the 32-bit view of HKLM\SOFTWARE.
  change({"reg", "add", stableRecord, "/v", "EBWebView", "/d", windowsPath(runtime), "/f", "/reg:32"},
         {"reg", "delete", stableRecord, "/f", "/reg:32"});
  start({});
  const auto window = waitForWindow();
  ASSERT_TRUE(window.has_value()) << "no window titled \"Varnwick Client\": " << said() << shown(recorded());

  // The web view fills the inner area of 1000 x 720 and is sent to the control page, which
  // the program's own service answers there.
  EXPECT_TRUE(eventually([&] { return recorded("webview.Navigate http://127.0.0.1:8765/"); }, 30s))
      << said() << shown(recorded());
  EXPECT_EQ(lastBounds(), "0 0 1000x720") << shown(recorded());
  const auto page = httpGet(controlPort, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<title>Varnwick Client</title>"), std::string::npos);

  const auto lines = recorded();
  ASSERT_FALSE(lines.empty());
  // The installed runtime's kind, the user data folder under %LOCALAPPDATA%, the handler's
  // interface; the environment arrives later, on the thread that asked for it.
  const std::string& first = lines.front();
  EXPECT_TRUE(first.starts_with("CreateWebViewEnvironmentWithOptionsInternal flag 1, kind 0, user data "))
      << first;
  EXPECT_NE(first.find(
                "\\AppData\\Local\\Varnwick\\WebView2, options none, handler answers its interface, thread "),
            std::string::npos)
      << first;
  const std::string thread = first.substr(first.rfind(' ') + 1);
  EXPECT_TRUE(recorded("environment completes on thread " + thread)) << shown(lines);
  EXPECT_TRUE(
      recorded("environment.CreateCoreWebView2Controller parent \"Varnwick Client\", handler answers its "
               "interface"))
      << shown(lines);
  for (const auto& line : lines) EXPECT_EQ(line.find("not implemented"), std::string::npos) << line;

  if (!output_.empty()) {
    std::filesystem::create_directories(output_);
    EXPECT_TRUE(probe_->screenshot(*window, output_ / "varnwick-window.png"));
  }

  expectBoundsAfterResize(*window, {1200, 900}, "0 0 1200x900");
  expectBoundsAfterResize(*window, {300, 200}, "0 0 680x520");
  expectBoundsAfterResize(*window, {900, 400}, "0 0 900x520");
  expectCloseEndsTheProgram(*window);
}

// At 144 DPI (150 %) every logical size is half as large again in pixels. The runtime comes
// through the variable this time, as a fixed folder.
TEST_F(WindowsWindow, ScalesItsSizesByTheScreenDpi) {
  change({"reg", "add", screenSettings, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f"},
         {"reg", "delete", screenSettings, "/v", "LogPixels", "/f"});
  start({{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", windowsPath(standInFolder("stand-in"))}});
  const auto window = waitForWindow();
  ASSERT_TRUE(window.has_value()) << said() << shown(recorded());
  EXPECT_TRUE(eventually([&] { return recorded("webview.Navigate http://127.0.0.1:8765/"); }, 30s))
      << shown(recorded());
  EXPECT_EQ(lastBounds(), "0 0 1500x1080") << shown(recorded());
  EXPECT_TRUE(recorded().front().starts_with("CreateWebViewEnvironmentWithOptionsInternal flag 1, kind 1, "))
      << shown(recorded());
  expectBoundsAfterResize(*window, {300, 200}, "0 0 1020x780");
  expectCloseEndsTheProgram(*window);
}

}  // namespace
}  // namespace varnwick::testing
