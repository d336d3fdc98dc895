// Names the tests that run Windows programs under Wine hand to those programs.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace varnwick::testing {

// An environment variable of this process; empty when unset.
inline std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// The Windows name Wine gives a file of this machine: its whole tree is drive Z:.
inline std::string windowsPath(const std::filesystem::path& file) {
  std::string text = "Z:" + std::filesystem::absolute(file).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace varnwick::testing
