#include "wire/unreadable_request.hpp"

#include <boost/beast/http/error.hpp>

namespace varnwick {

namespace http = boost::beast::http;

std::optional<unsigned> statusForUnreadableRequest(const boost::system::error_code& error,
                                                   bool requestLineRead) {
  if (error.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  switch (static_cast<http::error>(error.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
      return std::nullopt;
    case http::error::header_limit:
      return requestLineRead ? 431u : 414u;
    case http::error::body_limit:
    case http::error::unexpected_body:
      return 413u;
    default:
      return 400u;
  }
}

}  // namespace varnwick
