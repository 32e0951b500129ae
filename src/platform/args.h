// The process's start: its arguments as UTF-8 text and a console that shows
// UTF-8 output.
#pragma once

#include <string>
#include <vector>

namespace platform::args {

// The command-line arguments, entry 0 naming the program, each as UTF-8.
// On Windows they are read from the wide command line (main's argv is in the
// ANSI code page there and loses what it cannot show); elsewhere they are
// argv as given.
std::vector<std::string> Arguments(int argc, char** argv);

// Makes UTF-8 text written to the console show as such and keeps "\n" from
// becoming "\r\n" on standard output and error (Windows: the console's
// output code page, binary mode); does nothing elsewhere. Call once at start.
void SetUpConsole();

}  // namespace platform::args
