// The front-end files built into the program: the control page and the logo, stored
// Brotli-compressed and decompressed when served.
#pragma once

#include <optional>
#include <string_view>

#include "control/routes.hpp"

namespace varnwick::app {

// The file stored under `path` ("/index.html", "/logo.svg"), decompressed, with its type.
std::optional<control::StaticFile> packagedFile(std::string_view path);

}  // namespace varnwick::app
