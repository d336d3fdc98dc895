// The relay's own words when it refuses the opening handshake: the status, its reason phrase and
// the first line of the answer's body, read no further than that line.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace varnwick::relay {

// A refusal's body is read up to its first line break, its end or this many bytes, whichever
// comes first: enough for a reason such as "token not accepted", never a whole error page.
inline constexpr std::size_t refusalBodyBytes = 256;

// True once `received`, the answer to the opening handshake as read so far, is a refusal (a
// complete header with a status other than 101) whose body has been read as far as it is used.
// A successful upgrade never counts, so reading on is never stopped for one.
bool refusalReadEnough(std::span<const std::byte> received);

// "HTTP error: {status} {reason phrase}: {first line of the body}" when `received` holds a
// refusal; nothing otherwise. The line is made printable (control characters and broken UTF-8
// become "?"), trimmed, cut at refusalBodyBytes, and left out with its ": " when empty.
std::optional<std::string> refusalText(std::span<const std::byte> received);

}  // namespace varnwick::relay
