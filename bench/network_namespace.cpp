#include "bench/network_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnwick::bench {

NetworkNamespace::NetworkNamespace(const std::string& name)
    : name_(name), descriptor_(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)) {
  if (descriptor_ < 0) throw std::runtime_error("no network namespace " + name + ": " + std::strerror(errno));
}

NetworkNamespace::~NetworkNamespace() { close(descriptor_); }

NetworkNamespace::Entered::Entered(const NetworkNamespace& into)
    : before_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (before_ < 0)
    throw std::runtime_error(std::string("cannot open this thread's namespace: ") + std::strerror(errno));
  if (setns(into.descriptor_, CLONE_NEWNET) != 0) {
    const int error = errno;
    close(before_);
    throw std::runtime_error("cannot enter " + into.name_ + ": " + std::strerror(error));
  }
}

NetworkNamespace::Entered::~Entered() {
  // Back to the namespace the thread came from; failing here would leave it lost, so it is fatal.
  if (setns(before_, CLONE_NEWNET) != 0) std::abort();
  close(before_);
}

}  // namespace varnwick::bench
