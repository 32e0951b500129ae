// The terminal attached to standard output.
#pragma once

namespace platform::term {

// Visible columns of the terminal on standard output, read anew on each
// call; 80 when standard output is not a terminal or its size is unknown.
int StdoutColumns();

}  // namespace platform::term
