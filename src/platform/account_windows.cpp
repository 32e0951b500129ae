#include <windows.h>

#include <vector>

#include "platform/account.h"
#include "platform/win32.h"

namespace platform::account {
namespace {

// Closes the token on every way out.
class Token {
 public:
  Token() = default;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

base::Error lookupError(const char* step, DWORD code) {
  return base::Error(
      base::ErrorKind::kOther,
      "user: " + std::string(step) + ": " + win32::SystemText(code),
      static_cast<int>(code));
}

}  // namespace

base::Status LookupCurrentUser() {
  Token token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) {
    return lookupError("open process token", ::GetLastError());
  }
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(),
                                          size, &size)) {
    return lookupError("read token user", ::GetLastError());
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  DWORD nameSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize,
                      &use);
  DWORD code = ::GetLastError();
  if (code != ERROR_INSUFFICIENT_BUFFER) {
    return lookupError("look up account of the process's user", code);
  }
  std::wstring name(nameSize, L'\0');
  std::wstring domain(domainSize, L'\0');
  if (!::LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(),
                           &domainSize, &use)) {
    return lookupError("look up account of the process's user",
                       ::GetLastError());
  }
  return base::Ok();
}

std::string Getenv(const char* name) {
  std::wstring wideName = win32::Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                        static_cast<DWORD>(value.size()));
    // 0 is an unset variable, or an empty one; both read as empty.
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL when it did not fit
  }
}

}  // namespace platform::account
