#include <windows.h>
// The Windows headers below need <windows.h> before them.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/args.h"
#include "platform/win32.h"

namespace platform::args {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> result;
  result.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) result.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return result;
}

void SetUpConsole() {
  // Fails harmlessly when there is no console (output redirected).
  ::SetConsoleOutputCP(CP_UTF8);
  // Lines end in "\n" alone, as on other systems; the console needs no "\r".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace platform::args
