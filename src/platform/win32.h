// Text conversions and system error texts for the Windows files of the
// platform layer; built on Windows only. Keeps <windows.h> out of headers.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A path for the wide file functions: UTF-16, and in the \\?\ form when it
// is long enough to trip the old 260-character limit. An embedded NUL, which
// would silently cut the path short, fails as "<op> <path>: <text of 123>"
// (invalid name).
base::Result<std::wstring> SystemPath(std::string_view op,
                                      std::string_view path);

// The system's message for an error code: US English where the system has
// it, else its default language, else "winapi error #<code>"; without the
// line break at its end.
std::string SystemText(unsigned long code);

// "<op> <path>: <SystemText(code)>", carrying the code; of kind kNotFound
// when the code says the path or a folder on it is missing, else kIo.
base::Error SystemError(std::string_view op, std::string_view path,
                        unsigned long code);

}  // namespace platform::win32
