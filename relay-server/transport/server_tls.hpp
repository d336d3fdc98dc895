// The relay's TLS configuration: a certificate chain and its private key, TLS 1.2 and newer.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>

#include "base/error_text.hpp"

namespace varnwick::relay_server {

// Reads the PEM certificate chain (leaf first) and the PEM private key; fails with a one-line
// text that names the file when either cannot be read or they do not belong together.
Result<std::shared_ptr<boost::asio::ssl::context>> loadServerTls(const std::filesystem::path& certificate,
                                                                 const std::filesystem::path& key);

}  // namespace varnwick::relay_server
