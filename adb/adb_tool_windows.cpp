#include <windows.h>

#include <string>
#include <system_error>

#include "adb/adb_tool_platform.hpp"

namespace varnwick::adb::platform {
namespace {

std::filesystem::path fromWindows(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  const UINT length = get(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

std::filesystem::path ownFolder() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  return std::filesystem::path(buffer).parent_path();
}

}  // namespace

const char* const programName = "adb.exe";
const char pathSeparator = ';';

// The order in which the system's process start resolves a bare name.
std::vector<std::filesystem::path> foldersBeforePath() {
  std::vector<std::filesystem::path> folders;
  for (auto folder : {ownFolder(), fromWindows(&GetSystemDirectoryW), fromWindows(&GetWindowsDirectoryW)}) {
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  return folders;
}

bool runnable(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error);
}

}  // namespace varnwick::adb::platform
