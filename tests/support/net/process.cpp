#include "support/net/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/tempdir.h"

extern char** environ;

namespace testsupport::net {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are allowed.
struct Launch {
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Launch prepare(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) throw std::runtime_error("process: empty argv");
  Launch l;
  l.argvStore = argv;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) l.envStore.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) l.envStore.push_back(name + "=" + *value);
  }
  for (auto& a : l.argvStore) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  for (auto& e : l.envStore) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  return l;
}

// Forks and execs; in the child, stdout goes to outFd and stderr to errFd.
pid_t spawn(Launch& l, int outFd, int errFd, const std::string& cwd,
            std::optional<uid_t> uid) {
  // A pipe closed on exec tells the parent whether exec worked.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(status[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    int err = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) err = errno;
    if (!err && uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0))
      err = errno;
    if (!err) {
      ::execvpe(l.argv[0], l.argv.data(), l.envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(status[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(status[1]);
  int err = 0;
  ssize_t n = ::read(status[0], &err, sizeof err);
  ::close(status[0]);
  if (n == sizeof err) {
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + l.argvStore[0] + ": " +
                             std::strerror(err));
  }
  return pid;
}

// Waits up to timeout for the child; true when it was reaped.
bool waitFor(pid_t pid, int* status, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::string& outputFile)
    : Process(RunOptions{.argv = argv, .env = {}, .cwd = {}, .uid = {}},
              outputFile) {}

Process::Process(const RunOptions& options, const std::string& outputFile) {
  Launch l = prepare(options.argv, options.env);
  int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0644);
  if (fd < 0) {
    throw std::runtime_error("open " + outputFile + ": " +
                             std::strerror(errno));
  }
  try {
    pid_ = spawn(l, fd, fd, options.cwd, options.uid);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void Process::Kill() {
  if (pid_ <= 0) return;
  int status = 0;
  ::kill(pid_, SIGKILL);
  waitFor(pid_, &status, std::chrono::seconds(5));
  pid_ = -1;
}

int Process::Wait(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!waitFor(pid_, &status, std::chrono::seconds(timeoutSeconds))) {
    Kill();
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Process::~Process() {
  if (pid_ <= 0) return;
  int status = 0;
  ::kill(pid_, SIGTERM);
  if (!waitFor(pid_, &status, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_, &status, std::chrono::seconds(5));
  }
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

RunResult Run(const RunOptions& options) {
  Launch l = prepare(options.argv, options.env);
  TempDir dir;
  std::string outPath = dir / "stdout", errPath = dir / "stderr";
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (outFd < 0 || errFd < 0) {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    throw std::runtime_error("run: cannot create output files in " +
                             dir.path());
  }
  pid_t pid;
  try {
    pid = spawn(l, outFd, errFd, options.cwd, options.uid);
  } catch (...) {
    ::close(outFd);
    ::close(errFd);
    throw;
  }
  ::close(outFd);
  ::close(errFd);

  RunResult result;
  int status = 0;
  if (!waitFor(pid, &status, std::chrono::seconds(options.timeoutSeconds))) {
    ::kill(pid, SIGKILL);
    waitFor(pid, &status, std::chrono::seconds(5));
    result.timedOut = true;
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

}  // namespace testsupport::net
