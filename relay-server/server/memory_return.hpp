// Gives memory back to the system after a burst of connections has gone. glibc's allocator
// keeps what a burst freed in the arenas of the threads that freed it: pages in the middle of
// an arena are returned only by malloc_trim, and the relay keeps up to 1 MiB at the top of each
// arena on purpose (see wire/freed_buffers.hpp). Measured (bench/flood_bench.cpp, 4 workers):
// after 300 half-open TLS handshakes had gone the relay stayed at its peak, 40.7 MiB against
// 10.9 MiB empty; with one malloc_trim(0) it came back to 12.7 MiB, and after 3,000 of them
// (307 MiB) to 21 MiB. Tuning M_TRIM_THRESHOLD or M_ARENA_MAX instead would cost every tunnel's
// buffers (see there) or spread the workers over fewer arenas. So the relay trims once the connections
// open have fallen to half of their peak since the last trim (and by at least a few hundred),
// which a steady load never does and the end of a burst always does.
#pragma once

#include <cstddef>

namespace varnwick::relay_server {

class MemoryReturn {
 public:
  // Connections open now, looked at about once a second; trims when a burst has ended.
  // True when it trimmed.
  bool observe(std::size_t open);

  static constexpr std::size_t smallestBurst = 256;

 private:
  std::size_t peak_ = 0;
};

}  // namespace varnwick::relay_server
