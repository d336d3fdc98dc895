/*
 * Samples a process by counting the entries of its task and fd folders and reading one line of its
 * status file. The reads follow one another, so the numbers are not from a single instant, and one
 * failed read means no sample.
 */
#include "tests/support/process_resources.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace varnwick::testing {

namespace {

// Entries of a /proc folder, or nothing when the folder is gone.
std::optional<int> countEntries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  int count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

std::optional<std::int64_t> residentKiB(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // stoll skips the blanks and stops at the unit: "VmRSS:   10240 kB" gives 10240.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace

std::optional<ResourceSample> sampleResources(pid_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  const auto threads = countEntries(folder / "task");
  // A process that samples itself also counts the descriptor this listing opens.
  const auto descriptors = countEntries(folder / "fd");
  const auto resident = residentKiB(folder / "status");
  if (!threads || !descriptors || !resident) return std::nullopt;
  return ResourceSample{*threads, *descriptors, *resident};
}

std::ostream& operator<<(std::ostream& out, const ResourceSample& sample) {
  return out << "threads=" << sample.threads << " descriptors=" << sample.descriptors
             << " rss=" << sample.residentKiB << "KiB";
}

}  // namespace varnwick::testing
