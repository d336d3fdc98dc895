/*
 * The peak follows rising counts and starts afresh at each trim.
 */
#include "relay-server/server/memory_return.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnwick::relay_server {

bool MemoryReturn::observe(std::size_t open) {
  if (open > peak_) peak_ = open;
  // A peak of 400 trims at 144 open, 1,000 at 500.
  if (peak_ < open + smallestBurst || open > peak_ / 2) return false;
  peak_ = open;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return true;
}

}  // namespace varnwick::relay_server
