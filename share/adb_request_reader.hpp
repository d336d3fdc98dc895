// Reading one request of the adb host protocol from the front of the bytes a client has sent:
// four hexadecimal digits giving the length of the request text, then the text. Pure: it looks
// at bytes and says what they hold, without reading or writing anything.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnwick::share {

struct AdbRequestRead {
  enum class Outcome {
    incomplete,  // nothing wrong so far; more bytes are needed
    complete,    // `text` is the request, `size` its bytes with the length digits
    malformed,   // a length digit that is not hexadecimal, a zero length, or a NUL in the text
    tooLong,     // the length digits announce more than the reader takes
  };
  Outcome outcome = Outcome::incomplete;
  std::string_view text;  // lies inside the bytes read
  std::size_t size = 0;
};

// The request at the front of `bytes`, whose text may be at most `longest` bytes long. A fault
// shows as soon as the bytes that carry it have arrived, so a peer cannot make the reader wait
// for a request that is refused anyway.
AdbRequestRead readAdbRequest(std::string_view bytes, std::size_t longest);

}  // namespace varnwick::share
