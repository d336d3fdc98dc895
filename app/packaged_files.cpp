#include "app/packaged_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "app/packaged_table.hpp"

namespace varnwick::app {

std::optional<control::StaticFile> packagedFile(std::string_view path) {
  const auto table = packagedTable();
  const auto entry = std::ranges::find(table, path, &PackagedEntry::path);
  if (entry == table.end()) return std::nullopt;

  std::string body(entry->size, '\0');
  std::size_t decoded = body.size();
  const auto result = BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(body.data()));
  // The table is built with the program, so a stream that does not decode to its recorded size
  // means a broken build; the file is then treated as absent rather than served cut short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) return std::nullopt;
  return control::StaticFile{std::string(entry->contentType), std::move(body)};
}

}  // namespace varnwick::app
