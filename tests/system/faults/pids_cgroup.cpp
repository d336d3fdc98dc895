#include "tests/system/faults/pids_cgroup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace varnwick::faults {

namespace fs = std::filesystem;

namespace {

Result<void> writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text << std::flush;
  if (!out) return ErrorText{"cannot write " + text + " to " + file.string() + ": " + std::strerror(errno)};
  return {};
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder under which a pids group can be made: the v1 controller's mount, or the v2 root
// with pids among the controllers its children get.
Result<fs::path> pidsRoot() {
  if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs"))
    return {boost::system::in_place_value, "/sys/fs/cgroup/pids"};
  const fs::path unified = "/sys/fs/cgroup";
  if (readText(unified / "cgroup.controllers").find("pids") == std::string::npos) {
    return ErrorText{"no pids cgroup controller on this system"};
  }
  if (readText(unified / "cgroup.subtree_control").find("pids") == std::string::npos) {
    return ErrorText{"the pids controller is not enabled for the children of /sys/fs/cgroup"};
  }
  return {boost::system::in_place_value, unified};
}

}  // namespace

PidsCgroup::PidsCgroup(fs::path parent, fs::path folder)
    : parent_(std::move(parent)), folder_(std::move(folder)) {}

Result<std::unique_ptr<PidsCgroup>> PidsCgroup::create() {
  auto root = pidsRoot();
  if (!root) return root.error();
  const fs::path folder = *root / ("varnwick-faults-" + std::to_string(::getpid()));
  std::error_code error;
  fs::create_directory(folder, error);
  if (error) return ErrorText{"cannot make " + folder.string() + ": " + error.message()};
  if (!fs::exists(folder / "pids.max")) {
    fs::remove(folder, error);
    return ErrorText{"the pids controller does not reach " + folder.string()};
  }
  return std::unique_ptr<PidsCgroup>(new PidsCgroup(*root, folder));
}

PidsCgroup::~PidsCgroup() {
  std::istringstream members(readText(folder_ / "cgroup.procs"));
  std::string pid;
  while (members >> pid) (void)writeText(parent_ / "cgroup.procs", pid);
  std::error_code ignored;
  fs::remove(folder_, ignored);
}

Result<void> PidsCgroup::add(pid_t pid) { return writeText(folder_ / "cgroup.procs", std::to_string(pid)); }

Result<void> PidsCgroup::limit(const std::string& tasks) { return writeText(folder_ / "pids.max", tasks); }

int PidsCgroup::current() const { return std::stoi(readText(folder_ / "pids.current")); }

}  // namespace varnwick::faults
