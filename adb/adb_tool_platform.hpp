// What the search for the adb program differs in from one system to the other; each system's
// twin (adb_tool_posix.cpp, adb_tool_windows.cpp) defines these for adb_tool.cpp.
#pragma once

#include <filesystem>
#include <vector>

namespace varnwick::adb::platform {

// "adb" or "adb.exe".
extern const char* const programName;
// What separates the folders in PATH.
extern const char pathSeparator;

// The folders searched before those of PATH, in order: this program's own, then on Windows
// the system folder and the Windows folder. A folder that cannot be found is left out.
std::vector<std::filesystem::path> foldersBeforePath();

// A regular file this process may start.
bool runnable(const std::filesystem::path& file);

}  // namespace varnwick::adb::platform
