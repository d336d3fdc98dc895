#include "adb/adb_tool.hpp"

#include <boost/system/errc.hpp>
#include <cstdlib>

#include "adb/adb_tool_platform.hpp"

namespace varnwick::adb {

namespace {

std::vector<std::filesystem::path> defaultFolders() {
  std::vector<std::filesystem::path> folders = platform::foldersBeforePath();
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (!rest.empty()) {
    const auto end = rest.find(platform::pathSeparator);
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
  if (program_) return {boost::system::in_place_value, *program_};
  for (const auto& folder : folders_ ? *folders_ : defaultFolders()) {
    auto candidate = folder / platform::programName;
    if (platform::runnable(candidate)) return {boost::system::in_place_value, std::move(candidate)};
  }
  return ErrorText{
      describeError(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory))};
}

}  // namespace varnwick::adb
