#include <sys/ioctl.h>
#include <unistd.h>

#include "base/term.h"

namespace base::term {

int StdoutColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 80;
}

}  // namespace base::term
