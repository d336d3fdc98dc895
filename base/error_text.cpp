#include "base/error_text.hpp"

#include <boost/asio/error.hpp>

namespace varnwick {

std::string describeError(const boost::system::error_code& error) {
  const auto& category = error.category();
  const bool fromSystem = category == boost::system::system_category() ||
                          category == boost::system::generic_category() ||
                          category == boost::asio::error::get_system_category();
  if (fromSystem) return error.message() + " (os error " + std::to_string(error.value()) + ")";
  return error.message();
}

}  // namespace varnwick
