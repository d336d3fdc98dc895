// What a request gets that the HTTP parser gave up on: its own status, so that the client
// learns why it is closed instead of seeing the connection just end.
#pragma once

#include <boost/system/error_code.hpp>
#include <optional>

namespace varnwick {

// 431 for a header above the limit, or 414 when its request line alone did not end within it;
// 413 for a body above the limit or one where none is taken; 400 for any other breach of the
// syntax. Nothing when the client left, stalled or the connection failed: no one waits for an
// answer then. `requestLineRead` tells whether the parser got past the request line.
std::optional<unsigned> statusForUnreadableRequest(const boost::system::error_code& error,
                                                   bool requestLineRead);

}  // namespace varnwick
