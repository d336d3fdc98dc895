// Finding and running the adb program, with small shell scripts in its place: what is tested
// here is the process handling, not adb.
#include "adb/adb_tool.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varnwick::adb {
namespace {

namespace fs = std::filesystem;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "varnwick-adb-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // An `adb` in this folder that runs `body` with /bin/sh.
  fs::path script(const std::string& body, fs::perms permissions = fs::perms::owner_all) const {
    auto file = path_ / "adb";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, permissions);
    return file;
  }

 private:
  fs::path path_;
};

TEST(AdbTool, LooksInTheFoldersInOrderAndSkipsWhatCannotRun) {
  TemporaryFolder empty, notRunnable, first, second;
  notRunnable.script("echo no", fs::perms::owner_read | fs::perms::owner_write);
  first.script("echo first");
  second.script("echo second");

  const auto located =
      AdbTool::inFolders({empty.path(), notRunnable.path(), first.path(), second.path()}).locate();
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(*located, first.path() / "adb");
  const auto run = runAdb(AdbTool::inFolders({second.path(), first.path()}), {});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standardOutput, "second\n");
}

TEST(AdbTool, DefaultLookupFindsTheInstalledAdbWhenNoneIsBesideTheProgram) {
  ASSERT_FALSE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "adb"));
  const auto located = AdbTool().locate();
  ASSERT_TRUE(located.has_value()) << located.error().text;
  EXPECT_EQ(located->filename(), "adb");
  EXPECT_TRUE(located->is_absolute());
}

TEST(RunAdb, PassesArgumentsAsSeparateWordsWithoutAShell) {
  TemporaryFolder folder;
  const auto adb = folder.script(R"(for word in "$@"; do printf '[%s]\n' "$word"; done)");
  const auto run = runAdb(AdbTool::at(adb), {"devices", "-l", "a b;echo x", "$HOME", "*"});
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_EQ(run->standardOutput, "[devices]\n[-l]\n[a b;echo x]\n[$HOME]\n[*]\n");
}

TEST(RunAdb, CapturesBothStreamsAndTheExitCodeWithAnEmptyStandardInput) {
  TemporaryFolder folder;
  const auto adb = folder.script("cat; echo out; echo err >&2; exit 3");
  const auto run = runAdb(AdbTool::at(adb), {});
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_EQ(run->standardOutput, "out\n");
  EXPECT_EQ(run->standardError, "err\n");
  EXPECT_EQ(run->exitCode, 3);
}

TEST(RunAdb, KeepsLargeOutputWhole) {
  TemporaryFolder folder;
  const auto adb = folder.script("head -c 300000 /dev/zero");
  const auto run = runAdb(AdbTool::at(adb), {});
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_EQ(run->standardOutput, std::string(300000, '\0'));
}

// `adb start-server` leaves a server behind; a child that keeps the pipes open must not keep
// the run from ending once adb itself has ended.
TEST(RunAdb, EndsWhenTheProcessEndsEvenIfADaemonKeepsItsOutputOpen) {
  TemporaryFolder folder;
  const auto adb = folder.script("sleep 20 &\necho started");
  const auto run = runAdb(AdbTool::at(adb), {"start-server"});
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_EQ(run->standardOutput, "started\n");
}

// The server `adb start-server` leaves running must not hold the program's sockets: a listening
// socket of the caller's, made without close-on-exec and so numbered below everything the run
// opens, is not open in adb.
TEST(RunAdb, TheChildInheritsOnlyItsStandardStreams) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 3);
  ASSERT_EQ(::listen(socket, 1), 0);
  TemporaryFolder folder;
  // No pipeline in the script: its pipes would be the shell's own descriptors while ls looks.
  const auto adb = folder.script("ls /proc/$$/fd");
  const auto run = runAdb(AdbTool::at(adb), {"start-server"});
  ::close(socket);
  ASSERT_TRUE(run.has_value()) << run.error().text;
  // /bin/sh keeps the script itself open on a descriptor of its own choosing, at 10 or above.
  std::istringstream open(run->standardOutput);
  for (int descriptor = 0; open >> descriptor;) {
    EXPECT_TRUE(descriptor <= 2 || descriptor >= 10)
        << "inherited descriptor " << descriptor << " of " << run->standardOutput;
  }
  EXPECT_EQ(("\n" + run->standardOutput).find("\n" + std::to_string(socket) + "\n"), std::string::npos)
      << run->standardOutput;
}

TEST(RunAdb, AProgramThatCannotStartIsAOneLineError) {
  TemporaryFolder folder;
  const auto notRunnable = folder.script("echo no", fs::perms::owner_read);
  for (const auto& program : {folder.path() / "missing", notRunnable}) {
    const auto run = runAdb(AdbTool::at(program), {"start-server"});
    ASSERT_FALSE(run.has_value()) << program;
    EXPECT_NE(run.error().text.find("(os error "), std::string::npos) << run.error().text;
    EXPECT_EQ(run.error().text.find('\n'), std::string::npos) << run.error().text;
  }
}

}  // namespace
}  // namespace varnwick::adb
