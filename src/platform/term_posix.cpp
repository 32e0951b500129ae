#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/term.h"

namespace platform::term {

int StdoutColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 80;
}

}  // namespace platform::term
