// Finding and running the local `adb` command-line tool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text.hpp"

namespace varnwick::adb {

// Where the `adb` program comes from. The default is the lookup the real program uses; tests
// pick a program file or a set of folders of their own (an empty set: no adb reachable).
class AdbTool {
 public:
  // On Linux: `adb` in this program's own folder, then in the folders of PATH. On Windows:
  // `adb.exe` in the program's folder, the system folder, the Windows folder, then PATH, the
  // order in which the system's process start resolves a bare name; an adb placed beside the
  // program wins over one on PATH.
  AdbTool() = default;
  // Exactly this program file, without any search.
  static AdbTool at(std::filesystem::path program);
  // `adb` looked for in these folders only, in this order.
  static AdbTool inFolders(std::vector<std::filesystem::path> folders);

  // The program file to start, or the failure to find one.
  Result<std::filesystem::path> locate() const;

 private:
  std::optional<std::filesystem::path> program_;
  std::optional<std::vector<std::filesystem::path>> folders_;
};

// What one finished run of `adb` printed. Standard output is kept as raw bytes.
struct AdbRun {
  int exitCode = 0;
  std::string standardOutput;
  std::string standardError;
};

// Runs `adb` with `arguments` as separate words (no shell), standard input empty, both output
// streams captured, and waits for the process to end; on Windows without a console window.
// The error is the process facility's one-line text when the process cannot be run at all.
Result<AdbRun> runAdb(const AdbTool& tool, const std::vector<std::string>& arguments);

}  // namespace varnwick::adb
