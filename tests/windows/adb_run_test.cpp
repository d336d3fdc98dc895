// Running adb on Windows: the bare name found beside the program before PATH, every argument
// arriving as it was given, no console window, and no handle inherited beyond the standard
// streams. A stand-in that echoes what it got is copied in as adb.exe.
#include <gtest/gtest.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "adb/adb_tool.hpp"

namespace varnwick::adb {
namespace {

std::filesystem::path ownFolder() {
  wchar_t buffer[MAX_PATH];
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(buffer).parent_path();
}

std::size_t threadsOfThisProcess() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

// adb.exe beside this test program, and a second one in a folder on PATH that must lose to it.
class AdbBesideProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process: a repeated run (--gtest_repeat) must not copy over an adb.exe whose
    // last run Wine may still be tearing down.
    static bool done = false;
    if (std::exchange(done, true)) return;
    const auto folder = ownFolder();
    // CopyFileW: MinGW's std::filesystem::copy_file refuses to overwrite.
    CopyFileW((folder / "varnwick_echo_arguments.exe").c_str(), (folder / "adb.exe").c_str(), FALSE);
    const auto onPath = folder / "path-folder";
    std::filesystem::create_directories(onPath);
    CopyFileW((folder / "varnwick_echo_arguments.exe").c_str(), (onPath / "adb.exe").c_str(), FALSE);
    const std::string path = onPath.string() + ";" + std::getenv("PATH");
    SetEnvironmentVariableA("PATH", path.c_str());
    _putenv_s("PATH", path.c_str());
  }

  static AdbRun run(const std::vector<std::string>& arguments) {
    auto result = runAdb(AdbTool(), arguments);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text);
    return result ? *result : AdbRun{};
  }
};

TEST_F(AdbBesideProgram, TheBareNameFindsTheAdbBesideTheProgramBeforePath) {
  const auto located = AdbTool().locate();
  ASSERT_TRUE(located.has_value()) << located.error().text;
  EXPECT_EQ(std::filesystem::equivalent(*located, ownFolder() / "adb.exe"), true) << located->string();

  const auto done = run({});
  EXPECT_EQ(done.exitCode, 7);
  const std::string expected = "program: " + (ownFolder() / "adb.exe").string() + "\n";
  EXPECT_EQ(done.standardOutput.substr(0, expected.size()), expected) << done.standardOutput;
}

TEST_F(AdbBesideProgram, EveryArgumentArrivesAsGiven) {
  const std::vector<std::string> arguments{"devices",   "-l",
                                           "a b",       "q\"uote",
                                           "",          "dir\\",
                                           "sp ace\\",  "two\\\\\"quotes\"",
                                           "tab\there", "\\\\server\\share",
                                           "trail\\\\", "\"",
                                           "令牌",      "$PATH%PATH%&|<>^"};
  const auto done = run(arguments);
  std::string expected;
  for (const auto& argument : arguments) expected += "[" + argument + "]\n";
  const auto start = done.standardOutput.find('[');
  ASSERT_NE(start, std::string::npos) << done.standardOutput;
  EXPECT_EQ(done.standardOutput.substr(start), expected);
}

TEST_F(AdbBesideProgram, NoConsoleWindowAndOnlyTheStandardStreamsInherited) {
  // A handle that any child would inherit if inheritance were left wide open. Many handles are
  // opened first so that its number is far above any the small child opens of its own.
  std::vector<HANDLE> filler;
  for (int index = 0; index < 300; ++index) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE probe = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
  ASSERT_NE(probe, nullptr);
  const auto number = std::to_string(reinterpret_cast<ULONG_PTR>(probe));
  SetEnvironmentVariableA("VARNWICK_PROBE_HANDLE", number.c_str());

  const auto done = run({"start-server"});
  EXPECT_NE(done.standardOutput.find("console processes: 1\n"), std::string::npos) << done.standardOutput;
  EXPECT_NE(done.standardOutput.find("probe: absent\n"), std::string::npos) << done.standardOutput;

  SetEnvironmentVariableA("VARNWICK_PROBE_HANDLE", nullptr);
  CloseHandle(probe);
  for (HANDLE handle : filler) CloseHandle(handle);
}

// Each run's io_context starts a timer thread and must join it before the context is freed: a
// thread left behind goes on writing into the freed memory.
TEST_F(AdbBesideProgram, RunsLeaveNoThreadBehind) {
  run({"version"});  // the system's own pooled threads, started once
  const auto before = threadsOfThisProcess();
  ASSERT_GT(before, 0u);
  for (int round = 0; round < 10; ++round) run({"version"});
  EXPECT_LE(threadsOfThisProcess(), before + 2);
}

TEST(AdbMissing, AnUnreachableAdbIsAnErrorText) {
  const auto empty = std::filesystem::temp_directory_path() / "varnwick-no-adb";
  std::filesystem::create_directories(empty);
  const auto result = runAdb(AdbTool::inFolders({empty}), {"start-server"});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text.find("(os error "), std::string::npos) << result.error().text;
}

}  // namespace
}  // namespace varnwick::adb
