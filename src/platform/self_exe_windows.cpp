#include <windows.h>

#include "platform/self_exe.h"
#include "platform/win32.h"

namespace platform::self_exe {
namespace {

using win32::SystemError;
using win32::SystemPath;

// One argument as the C runtime's parser reads it back: quoted when it is
// empty or holds a blank or a quote; backslashes doubled before a quote.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

base::Status moveWriteThrough(const std::string& from, const std::string& to,
                              DWORD flags) {
  auto wideFrom = SystemPath("open", from);
  if (!wideFrom) return wideFrom.error();
  auto wideTo = SystemPath("open", to);
  if (!wideTo) return wideTo.error();
  if (::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                    flags | MOVEFILE_WRITE_THROUGH)) {
    return base::Ok();
  }
  return SystemError("open", to, ::GetLastError());
}

}  // namespace

base::Result<std::string> Path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(),
                                         static_cast<DWORD>(path.size()));
    if (n == 0) return SystemError("open", "<program>", ::GetLastError());
    if (n < path.size()) {
      path.resize(n);
      return win32::Narrow(path);
    }
    if (path.size() >= 32768)
      return SystemError("open", "<program>", ERROR_INSUFFICIENT_BUFFER);
    path.resize(path.size() * 2);
  }
}

base::Status MoveAside(const std::string& exe, const std::string& aside) {
  return moveWriteThrough(exe, aside, MOVEFILE_REPLACE_EXISTING);
}

base::Status PutInPlace(const std::string& fresh, const std::string& exe) {
  return moveWriteThrough(fresh, exe, 0);
}

base::Result<int> RunInstead(const std::string& exe,
                             const std::vector<std::string>& args,
                             std::string_view marker) {
  auto wideExe = SystemPath("start", exe);
  if (!wideExe) return wideExe.error();
  std::wstring line;
  appendArgument(line, win32::Widen(exe));
  for (size_t i = 1; i < args.size(); ++i)
    appendArgument(line, win32::Widen(args[i]));
  const std::wstring name = win32::Widen(marker);
  // Inherited by the new process, which reads it at its start.
  ::SetEnvironmentVariableW(name.c_str(), L"1");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(wideExe->c_str(), line.data(), nullptr, nullptr, TRUE,
                        0, nullptr, nullptr, &startup, &process)) {
    const DWORD code = ::GetLastError();
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    return SystemError("start", exe, code);
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  if (!::GetExitCodeProcess(process.hProcess, &status)) status = 0;
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace platform::self_exe
