#include "base/args.h"

namespace base::args {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void SetUpConsole() {}

}  // namespace base::args
