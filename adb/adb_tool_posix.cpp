#include <unistd.h>

#include <system_error>

#include "adb/adb_tool_platform.hpp"

namespace varnwick::adb::platform {

const char* const programName = "adb";
const char pathSeparator = ':';

std::vector<std::filesystem::path> foldersBeforePath() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return {self.parent_path()};
}

bool runnable(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace varnwick::adb::platform
