// What a running process holds, read from /proc: threads, open descriptors and resident
// memory. Tests sample a program before and after a run to show that nothing piles up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>

namespace varnwick::testing {

struct ResourceSample {
  int threads = 0;
  int descriptors = 0;
  std::int64_t residentKiB = 0;  // VmRSS
};

// Nothing when the process is gone (or /proc cannot be read).
std::optional<ResourceSample> sampleResources(pid_t pid);

// "threads=5 descriptors=12 rss=10240KiB", for test output that can be quoted.
std::ostream& operator<<(std::ostream& out, const ResourceSample& sample);

}  // namespace varnwick::testing
