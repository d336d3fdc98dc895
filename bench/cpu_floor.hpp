// What this machine's kernel and cipher alone cost per GB, measured in the same run as the road:
// the least CPU any relay or tunnel end could spend on the same bytes. A process that forwards
// bytes on loopback pays for both its reads and its writes, and with them the loopback delivery
// and the wake-up of the reader on the other side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnwick::bench {

// CPU seconds per GB (10^9 bytes) of a plain forwarder's thread that moves `bytes` from one
// loopback connection to another with blocking calls, reading at most `readBytes` at a time,
// while its sender writes 16 KiB at a time (as a tunnel end sends its messages).
double forwardingCpuPerGigabyte(std::size_t readBytes, std::uint64_t bytes);

// CPU seconds per GB to encrypt and then decrypt it again with AES-256-GCM in 16 KiB records:
// what one TLS leg costs its two ends together.
double sealAndOpenCpuPerGigabyte(std::uint64_t bytes);

}  // namespace varnwick::bench
