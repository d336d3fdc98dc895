#include "tests/support/tcp_segments.hpp"

// The kernel's own header: the C library's copy of tcp_info stops before the segment counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace varnwick::testing {

unsigned dataSegmentsReceived(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  if (size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return 0;
  return info.tcpi_data_segs_in;
}

}  // namespace varnwick::testing
