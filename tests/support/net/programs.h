// Whole runs of the built programs (quelt-updater, quelt-publish) for the
// end-to-end tests: the environment they need against the test servers, the
// build they run (target.h), the messages of a run without time stamps, and
// folder trees to compare.
#pragma once

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/net/certs.h"
#include "support/net/process.h"
#include "support/net/target.h"
#include "support/tempdir.h"

namespace testsupport::net {

// A program of the build under test in cwd, trusting the test CA and using
// no proxy.
inline RunOptions ProgramOptions(const std::vector<std::string>& argv,
                                 const std::string& cwd) {
  RunOptions options;
  options.argv = TargetCommand(argv);
  options.env = {{"SSL_CERT_FILE", TestCerts().caFile},
                 {"HTTPS_PROXY", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},
                 {"http_proxy", std::nullopt}};
  options.cwd = cwd;
  // Under Wine on busy cores a run that repairs a commit of thousands of
  // files takes minutes.
  if (UnderWine()) options.timeoutSeconds = 300;
  return options;
}

// Runs a program of the build under test in cwd to its end.
inline RunResult RunProgram(const std::vector<std::string>& argv,
                            const std::string& cwd) {
  return Run(ProgramOptions(argv, cwd));
}

// The messages of a run's standard error: each time-stamped line's text,
// whatever progress display stands before it on the same line.
inline std::vector<std::string> Messages(const std::string& err) {
  static const std::regex kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// Every file (with its content) and folder (as "name/", content "") below
// root, by relative path with "/"; names in skip are left out.
inline std::map<std::string, std::string> Tree(
    const std::string& root, const std::vector<std::string>& skip = {}) {
  namespace stdfs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string name = stdfs::relative(e.path(), root).generic_string();
    bool skipped = false;
    for (const std::string& s : skip) skipped |= (name == s);
    if (skipped) continue;
    if (e.is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = ReadFile(e.path().string());
    }
  }
  return out;
}

}  // namespace testsupport::net
