// The build the end-to-end tests run. By default the Linux programs beside
// the tests; when QUELT_WINDOWS_BUILD names the folder of a Windows build
// (built for the same distribution server and test keys), its updater .exe
// files run under Wine instead (QUELT_WINE: the wine program, else wine64).
// The servers, quelt-publish and the checks stay on the Linux side.
#pragma once

#include <string>
#include <vector>

namespace testsupport::net {

// True when the updater under test is the Windows build under Wine.
bool UnderWine();

// argv as the build under test runs it: an updater program (argv[0] named
// quelt-updater...) becomes wine with the Windows .exe of the same name and
// its arguments in Windows form (Native); any other program is unchanged.
std::vector<std::string> TargetCommand(const std::vector<std::string>& argv);

// A path as the updater under test writes it: unchanged on Linux; under
// Wine with backslashes, an absolute one on drive Z: (Wine's view of /).
// (The updater joins the version record's name to the game folder with "/"
// on every system: Native(game) + "/.version.yml".)
std::string Native(const std::string& path);

// Failures whose text the system gives.
enum class Failure {
  kNotFound,      // the file is not there
  kAccessDenied,  // the folder may not be written
  kNoSpace,       // the disk is full
  kNameTooLong,   // the path is longer than the system takes
  kFolderRead,    // a folder read as a file ("is a directory" on Linux)
};

// The text the updater under test gives for a failure: strerror's on Linux,
// the Windows system text under Wine, asked of the build's system_text.exe
// once per process.
std::string FailureText(Failure failure);

// Makes the Windows build under Wine trust the CA certificate (PEM file) as
// a root, through trust_ca.exe; does nothing on Linux, where SSL_CERT_FILE
// points the updater at the CA. Throws std::runtime_error when it fails.
void TrustCaInTarget(const std::string& caFile);

}  // namespace testsupport::net
