#include "support/net/target.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/net/process.h"

namespace testsupport::net {
namespace {

// The folder of the Windows build, or "" for the Linux one.
std::string windowsBuild() {
  const char* dir = std::getenv("QUELT_WINDOWS_BUILD");
  return dir == nullptr ? "" : dir;
}

std::string wine() {
  const char* program = std::getenv("QUELT_WINE");
  return program != nullptr && *program != '\0' ? program : "wine64";
}

// Runs a helper of the Windows build's tests folder under Wine.
RunResult runHelper(const std::string& name,
                    const std::vector<std::string>& args) {
  RunOptions options;
  options.argv = {wine(), windowsBuild() + "/tests/" + name + ".exe"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  RunResult r = Run(options);
  if (r.exitCode != 0) {
    throw std::runtime_error(name + ".exe under Wine failed (" +
                             std::to_string(r.exitCode) + "): " + r.err);
  }
  return r;
}

}  // namespace

bool UnderWine() { return !windowsBuild().empty(); }

std::vector<std::string> TargetCommand(const std::vector<std::string>& argv) {
  if (!UnderWine() || argv.empty()) return argv;
  const std::string& program = argv[0];
  const std::string name = program.substr(program.rfind('/') + 1);
  if (!name.starts_with("quelt-updater")) return argv;
  std::vector<std::string> out = {wine(), windowsBuild() + "/" + name + ".exe"};
  for (size_t i = 1; i < argv.size(); ++i) out.push_back(Native(argv[i]));
  return out;
}

std::string Native(const std::string& path) {
  if (!UnderWine()) return path;
  std::string out = path.starts_with("/") ? "Z:" + path : path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string FailureText(Failure failure) {
  if (!UnderWine()) {
    switch (failure) {
      case Failure::kNotFound:
        return std::strerror(ENOENT);
      case Failure::kAccessDenied:
        return std::strerror(EACCES);
      case Failure::kNoSpace:
        return std::strerror(ENOSPC);
      case Failure::kNameTooLong:
        return std::strerror(ENAMETOOLONG);
      case Failure::kFolderRead:
        return "is a directory";
    }
  }
  // ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL,
  // ERROR_FILENAME_EXCED_RANGE, and ERROR_INVALID_FUNCTION, which reading a
  // folder's handle gives.
  static const std::map<Failure, unsigned long> kCodes = {
      {Failure::kNotFound, 2},
      {Failure::kAccessDenied, 5},
      {Failure::kNoSpace, 112},
      {Failure::kNameTooLong, 206},
      {Failure::kFolderRead, 1}};
  static std::map<Failure, std::string> texts;
  if (texts.empty()) {
    std::vector<std::string> args;
    for (const auto& [f, code] : kCodes) args.push_back(std::to_string(code));
    std::istringstream lines(runHelper("system_text", args).out);
    for (const auto& [f, code] : kCodes) {
      std::string line;
      std::getline(lines, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      texts[f] = line;
    }
  }
  return texts.at(failure);
}

void TrustCaInTarget(const std::string& caFile) {
  if (!UnderWine()) return;
  const std::string der = caFile + ".der";
  RunOptions convert;
  convert.argv = {"openssl",  "x509", "-in",  caFile,
                  "-outform", "der",  "-out", der};
  RunResult r = Run(convert);
  if (r.exitCode != 0) {
    throw std::runtime_error("openssl x509 -outform der failed: " + r.err);
  }
  runHelper("trust_ca", {Native(der)});
}

}  // namespace testsupport::net
