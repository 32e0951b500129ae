// system_text <code>...: the system's text for each Windows error code, one
// a line, as the updater words it. The end-to-end tests that run the
// Windows build under Wine ask it for the texts they expect.
#include <cstdio>
#include <cstdlib>

#include "platform/win32.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const unsigned long code = std::strtoul(argv[i], nullptr, 10);
    std::printf("%s\n", platform::win32::SystemText(code).c_str());
  }
  return 0;
}
