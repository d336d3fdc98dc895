/*
 * Raises the process's soft limit first, then subtracts the admin cap and the reserve from it and
 * lowers the connection total in place if the sum does not fit.
 */
#include "relay-server/server/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace varnwick::relay_server {

std::optional<std::string> fitDescriptorBudget(RelayConfig& config) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the sums below go on with the old soft limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const auto files = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t admin = config.admin ? config.adminLimits.maxConnections : 0;
  auto& total = config.limits.connections.total;
  if (total + admin + reservedDescriptors <= files) return std::nullopt;
  // With 1024 files and 32 admin connections, 1024 - 32 - 64 leaves 928. The comparison keeps the
  // unsigned subtraction from wrapping, and the result is at least 1.
  const std::size_t room = files > admin + reservedDescriptors + 1 ? files - admin - reservedDescriptors : 1;
  const std::size_t asked = total;
  total = std::min(total, room);
  return "--max-connections " + std::to_string(asked) + " lowered to " + std::to_string(total) +
         ": the open-files limit is " + std::to_string(files) + " (admin connections " +
         std::to_string(admin) + ", reserve " + std::to_string(reservedDescriptors) + ")";
}

}  // namespace varnwick::relay_server
