#include <winsock2.h>

#include "control/listener_options.hpp"

namespace varnwick::control {

namespace {

// Asio's settable-socket-option form of SO_EXCLUSIVEADDRUSE, which Asio does not name.
class ExclusiveAddressUse {
 public:
  template <class Protocol>
  int level(const Protocol&) const {
    return SOL_SOCKET;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return SO_EXCLUSIVEADDRUSE;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &enabled_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof(enabled_);
  }

 private:
  int enabled_ = 1;
};

}  // namespace

// On Windows SO_REUSEADDR would let any other program bind the same address beside ours and
// take over its connections. SO_EXCLUSIVEADDRUSE refuses every other bind to the port while our
// listener lives; the connections of an earlier run that has ended do not block it.
boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code error;
  acceptor.set_option(ExclusiveAddressUse(), error);
  return error;
}

}  // namespace varnwick::control
