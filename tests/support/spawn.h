// Runs a program to its end and gives its exit status, on POSIX systems and
// on Windows alike (no shell in between).
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testsupport {

// The folder of the running test program.
inline std::string ProgramDir() {
#ifdef _WIN32
  char path[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, n);
  return self.substr(0, self.find_last_of("\\/"));
#else
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  std::string self(path, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
#endif
}

// The exit status of argv[0] run with argv; -1 when it could not be run or
// did not exit by itself.
inline int Spawn(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
#ifdef _WIN32
  // The C runtime joins the arguments into one command line: quote them.
  std::vector<std::string> quoted;
  for (const std::string& a : argv) quoted.push_back("\"" + a + "\"");
  std::vector<const char*> q;
  for (const std::string& a : quoted) q.push_back(a.c_str());
  q.push_back(nullptr);
  return static_cast<int>(::_spawnv(_P_WAIT, argv[0].c_str(), q.data()));
#else
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace testsupport
