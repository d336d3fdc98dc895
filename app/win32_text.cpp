/*
 * Both conversions call the system twice, first to measure the output, then to fill a string of
 * exactly that size.
 */
#include "app/win32_text.hpp"

#include <cstdio>
#include <system_error>

namespace varnwick::app {

std::string utf8(const std::wstring& text) {
  // The explicit length keeps the terminator out of the count; empty text measures 0 and gives an
  // empty result.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                      nullptr);
  return result;
}

std::wstring wide(const std::string& text) {
  // With flags 0, malformed UTF-8 becomes U+FFFD instead of failing the call.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::string systemError(long code) {
  char hex[16];
  // Unsigned, a negative HRESULT shows its bits: -2147467259 prints as 0x80004005.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return std::system_category().message(static_cast<int>(code)) + " (os error " + hex + ")";
}

}  // namespace varnwick::app
