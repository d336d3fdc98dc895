/*
 * Turns an AdbTool into the path of a program file to start. A program fixed by at() is handed
 * back as it stands; otherwise the folders are tried in order and the first one holding a runnable
 * file wins. The folders are either those given to inFolders() or a default list gathered anew on
 * each call, so a changed PATH or a newly installed adb is noticed by the next locate().
 */
#include "adb/adb_tool.hpp"

#include <cstdlib>
#include <boost/system/errc.hpp>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace varnwick::adb {

namespace {

#ifdef _WIN32
constexpr const char* programName = "adb.exe";
constexpr char pathSeparator = ';';

// On success these calls return the length without the terminator; when the buffer is too small
// they return the size they need. A length of MAX_PATH or more therefore means the buffer holds no
// usable path, and the empty result makes defaultFolders leave the folder out.
std::filesystem::path fromWindows(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  const UINT length = get(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

std::filesystem::path ownFolder() {
  // GetModuleFileNameW cuts a long path short and returns the full buffer size, so a length equal
  // to the size counts as failure below.
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  return std::filesystem::path(buffer).parent_path();
}

bool runnable(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error);
}
#else
constexpr const char* programName = "adb";
constexpr char pathSeparator = ':';

std::filesystem::path ownFolder() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

// The check follows symbolic links, so a link to adb counts. A file without execute permission is
// passed over and the search goes on to the next folder; the error_code overload keeps an
// unreadable folder from throwing.
bool runnable(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}
#endif

std::vector<std::filesystem::path> defaultFolders() {
  std::vector<std::filesystem::path> folders;
  if (auto own = ownFolder(); !own.empty()) folders.push_back(std::move(own));
#ifdef _WIN32
  if (auto system = fromWindows(&GetSystemDirectoryW); !system.empty()) folders.push_back(std::move(system));
  if (auto windows = fromWindows(&GetWindowsDirectoryW); !windows.empty()) folders.push_back(std::move(windows));
#endif
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  // With ':' as separator, "/a::/b" yields "/a", an empty entry that is dropped, and "/b". At the
  // last entry `end` is npos, so substr takes all that remains and `rest` becomes empty, which
  // ends the loop.
  while (!rest.empty()) {
    const auto end = rest.find(pathSeparator);
    const auto entry = rest.substr(0, end);
    // An empty PATH entry would mean the working directory, which a bare name never searches here.
    if (!entry.empty()) folders.emplace_back(std::string(entry));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return folders;
}

}  // namespace

AdbTool AdbTool::at(std::filesystem::path program) {
  AdbTool tool;
  tool.program_ = std::move(program);
  return tool;
}

// An empty vector still sets folders_, so locate() then searches nothing instead of falling back
// to the default folders.
AdbTool AdbTool::inFolders(std::vector<std::filesystem::path> folders) {
  AdbTool tool;
  tool.folders_ = std::move(folders);
  return tool;
}

Result<std::filesystem::path> AdbTool::locate() const {
  // A path converts from too many things for an implicit result.
  if (program_) return Result<std::filesystem::path>(boost::system::in_place_value, *program_);
  for (const auto& folder : folders_ ? *folders_ : defaultFolders()) {
    auto candidate = folder / programName;
    if (runnable(candidate)) return Result<std::filesystem::path>(boost::system::in_place_value, std::move(candidate));
  }
  return ErrorText{describeError(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory))};
}

}  // namespace varnwick::adb
