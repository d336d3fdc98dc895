// What the kernel counted on a TCP socket, for tests that check how bytes left a peer.
#pragma once

namespace varnwick::testing {

// TCP segments with data received on `socket` so far; 0 when the kernel does not say.
unsigned dataSegmentsReceived(int socket);

}  // namespace varnwick::testing
