// Child processes for the end-to-end tests: long-running servers owned by
// the test (stopped by PID when the owner goes) and one-shot programs whose
// exit status and output the test inspects.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::net {

struct RunOptions {
  std::vector<std::string> argv;
  // Changes to the test's environment: a value sets the variable, nullopt
  // removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;           // empty: the test's working directory
  std::optional<uid_t> uid;  // run as this user id (the test must be root)
  int timeoutSeconds = 60;   // then the child is killed
};

// A running child. The destructor stops it (SIGTERM, then SIGKILL after 5 s)
// and reaps it; the child also dies with the test process (PR_SET_PDEATHSIG).
class Process {
 public:
  // Starts argv[0] (an absolute path or a name looked up in PATH) with the
  // test's environment; its stdout and stderr go to outputFile (appended).
  // Throws std::runtime_error when the program cannot be started.
  Process(const std::vector<std::string>& argv, const std::string& outputFile);
  // The same, with RunOptions' environment, working directory and user.
  Process(const RunOptions& options, const std::string& outputFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // False once the child has exited (it is then reaped).
  bool Running();
  // Kills the child outright (SIGKILL) and reaps it.
  void Kill();
  // Waits up to timeoutSeconds for the child to end; its exit status, or -1
  // when it was killed by a signal or is still running (then it is killed).
  int Wait(int timeoutSeconds = 60);

 private:
  pid_t pid_ = -1;
};

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal or on timeout
  bool timedOut = false;
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

// Runs a program to its end (or its timeout). Throws std::runtime_error when
// it cannot be started.
RunResult Run(const RunOptions& options);

}  // namespace testsupport::net
