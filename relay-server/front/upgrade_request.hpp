// The relay's judgement of an upgrade request's HTTP before anything in it is used: a request
// the parser gave up on and one whose header names its host or its key twice get their own
// refusal, and the refused client's unread rest is read off so that the answer reaches it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

#include "relay-server/protocol/upgrade_target.hpp"

namespace varnwick::relay_server {

// For a request the parser gave up on: 431 for a header above the limit (414 when its request
// line alone is), 413 for a body, which an upgrade never has, 400 for any other breach of the
// syntax. Nothing when the client left, stalled or its connection failed. `requestLineRead`
// tells whether the parser got past the request line.
std::optional<Refusal> refuseUnreadRequest(const boost::system::error_code& error, bool requestLineRead);

// A request naming its Host or its Sec-WebSocket-Key more than once: which of them counts
// would be a guess, and a proxy in front may have guessed the other way.
std::optional<Refusal> refuseRepeatedHeaders(const boost::beast::http::request_header<>& request);

// Stands for a request that could not be read, in the answer to it.
boost::beast::http::request_header<> unreadRequest();

// After the answer to a request that was not read to its end: this side is shut and whatever
// the client still sends is read and dropped, up to a bound of bytes and time, so that the
// close does not reset the connection under the answer before the client has read it.
boost::asio::awaitable<void> lingerAfterRefusal(boost::beast::tcp_stream& stream);

}  // namespace varnwick::relay_server
