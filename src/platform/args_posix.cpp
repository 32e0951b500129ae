#include "platform/args.h"

namespace platform::args {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void SetUpConsole() {}

}  // namespace platform::args
