#include <cstdio>

#include "platform/term.h"
#include "progress/progress.h"

namespace progress {

Device StandardError() {
  return Device{
      [] { return Clock::now(); },
      [] { return platform::term::StdoutColumns(); },
      [](std::string_view text) {
        // Standard error is unbuffered: one fwrite is one write. A display
        // that cannot be drawn must not stop the transfer, so errors are
        // dropped.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      },
  };
}

}  // namespace progress
