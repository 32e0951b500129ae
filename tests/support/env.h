// The environment and native path forms for tests shared between POSIX
// systems and Windows.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

namespace testsupport {

// Sets the variable name to value, or removes it when value is nullptr.
// (On Windows an empty value removes it as well.)
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// path with "/" turned into the platform's separator.
inline std::string NativePath(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

}  // namespace testsupport
