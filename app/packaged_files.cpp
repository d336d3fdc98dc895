#include "app/packaged_files.hpp"

namespace varnwick::app {

// Filled in by the build's asset table once the page is packaged.
std::optional<control::StaticFile> packagedFile(std::string_view) { return std::nullopt; }

}  // namespace varnwick::app
