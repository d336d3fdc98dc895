// Text at the Win32 boundary: the program's UTF-8 to and from the system's UTF-16, and the
// one-line form of a system error.
#pragma once

#include <windows.h>

#include <string>

namespace varnwick::app {

std::string utf8(const std::wstring& text);
std::wstring wide(const std::string& text);
// The system's message for an error code or HRESULT, followed by " (os error 0x........)".
std::string systemError(long code);

}  // namespace varnwick::app
