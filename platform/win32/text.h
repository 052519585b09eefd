// Text conversions of the Windows backends: the program works in UTF-8, the
// system's wide functions take UTF-16.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for an error code, without the trailing line break.
std::string errorText(DWORD code);

}  // namespace platform::win32
