#include <windows.h>

#include <string>

#include "platform/win32.h"

namespace platform::win32 {
namespace {

// Paths this long may not fit MAX_PATH once the system adds to them
// (CreateDirectoryW leaves room for an 8.3 name, hence 260 - 12).
constexpr size_t kLongPath = 248;

}  // namespace

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int size = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int size = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0,
                                nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, narrow.data(), n,
                        nullptr, nullptr);
  return narrow;
}

base::Result<std::wstring> SystemPath(std::string_view op,
                                      std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return SystemError(op, path, ERROR_INVALID_NAME);
  }
  std::wstring wide = Widen(path);
  if (wide.size() < kLongPath || wide.starts_with(L"\\\\?\\") ||
      wide.starts_with(L"\\\\.\\")) {
    return wide;
  }
  // The \\?\ form is taken literally by the system, so it must be absolute
  // and clean: the full path resolves "." and ".." as the system would.
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string SystemText(unsigned long code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER |
                           FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buffer = nullptr;
  DWORD n = 0;
  for (DWORD language :
       {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
        DWORD{0}}) {
    n = ::FormatMessageW(kFlags, nullptr, code, language,
                         reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n != 0) break;
  }
  if (n == 0) return "winapi error #" + std::to_string(code);
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) {
    text.pop_back();
  }
  return Narrow(text);
}

base::Error SystemError(std::string_view op, std::string_view path,
                        unsigned long code) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(SystemText(code));
  bool notFound = code == ERROR_FILE_NOT_FOUND ||
                  code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
  return base::Error(
      notFound ? base::ErrorKind::kNotFound : base::ErrorKind::kIo,
      std::move(text), static_cast<int>(code));
}

}  // namespace platform::win32
