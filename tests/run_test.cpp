// The built quelt-updater, run as a player runs it, against nginx serving
// the version document at the built-in address (quelt.test on the test
// port). Asserts its standard error line by line, up to the announcement of
// a new version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "release/signature.h"
#include "support/net/certs.h"
#include "support/net/nginx.h"
#include "support/net/process.h"
#include "support/net/programs.h"
#include "support/tempdir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Nginx;
using testsupport::net::Tree;

const std::string kDocument =
    "version: 12\nforge_version: 47.2.0\nurl_upgrade: \"\"\nfiles: []\n";
const std::string kAnnouncement = "A new version (12) is available!";

struct Output {
  int exitCode = -1;
  std::vector<std::string> lines;  // time stamps removed
};

// Runs the program with args after its name. appData nullopt: APPDATA unset.
// program: the executable to start, the one just built unless given.
Output runUpdater(const std::vector<std::string>& args,
                  const std::optional<std::string>& appData,
                  const std::string& cwd,
                  std::optional<uid_t> uid = std::nullopt,
                  const std::string& program = QUELT_UPDATER_BIN) {
  testsupport::net::RunOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"SSL_CERT_FILE", testsupport::net::TestCerts().caFile},
                 {"APPDATA", appData},
                 {"HTTPS_PROXY", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"SSL_CERT_DIR", std::nullopt}};
  options.cwd = cwd;
  options.uid = uid;
  auto result = testsupport::net::Run(options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.out, "");

  // Every message starts with "YYYY/MM/DD hh:mm:ss "; a message of several
  // lines (a YAML error) continues on lines of its own without one.
  static const std::regex kStamp(
      R"(^\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d )");
  Output out;
  out.exitCode = result.exitCode;
  std::string_view rest = result.err;
  EXPECT_TRUE(rest.empty() || rest.back() == '\n') << result.err;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::smatch stamp;
    if (std::regex_search(line, stamp, kStamp)) {
      line = stamp.suffix();
    } else {
      EXPECT_TRUE(line.starts_with("  "))
          << "line without time stamp: " << line;
    }
    out.lines.push_back(line);
  }
  return out;
}

// The lines up to and including the announcement; all lines when there is
// none. What follows it belongs to the update branch.
std::vector<std::string> upToAnnouncement(const std::vector<std::string>& l) {
  auto it = std::find(l.begin(), l.end(), kAnnouncement);
  return {l.begin(), it == l.end() ? l.end() : it + 1};
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> appData;
  std::string recordFolder;  // below the temp folder; "" for no record
  std::string record;
  std::vector<std::string> lines;
};

// Runs a case in a fresh temp folder, the working directory of the run.
// "{tmp}" in args, appData and lines stands for that folder.
void runCase(Case tc) {
  SCOPED_TRACE(tc.name);
  TempDir tmp;
  auto fill = [&](std::string s) {
    for (size_t at; (at = s.find("{tmp}")) != std::string::npos;) {
      s.replace(at, 5, tmp.path());
    }
    return s;
  };
  for (auto& a : tc.args) a = fill(a);
  if (tc.appData) tc.appData = fill(*tc.appData);
  for (auto& l : tc.lines) l = fill(l);
  std::string recordPath;
  struct stat before {};
  if (!tc.recordFolder.empty()) {
    recordPath = tmp / (tc.recordFolder + "/.version.yml");
    WriteFile(recordPath, tc.record);
    // An old time stamp, so that any rewrite shows.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, recordPath.c_str(), old, 0), 0);
    ASSERT_EQ(::stat(recordPath.c_str(), &before), 0);
  }

  Output out = runUpdater(tc.args, tc.appData, tmp.path());
  EXPECT_EQ(out.exitCode, 0);
  const bool announced = std::find(out.lines.begin(), out.lines.end(),
                                   kAnnouncement) != out.lines.end();
  EXPECT_EQ(upToAnnouncement(out.lines), tc.lines);
  if (!announced && !recordPath.empty()) {
    // Up to date: the record is neither rewritten nor touched, and nothing
    // was downloaded into the working directory.
    struct stat after {};
    ASSERT_EQ(::stat(recordPath.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(recordPath), tc.record);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".minecraft_update.zip"));
  }
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = std::make_unique<Nginx>();
    nginx_->Put("/latest-version.yml", kDocument);
  }
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(RunTest, ChoosesTheGameFolder) {
  const std::string defaultLine =
      "No path to folder provided. Using current directory. ";
  const std::string latest = "You have the latest version.";
  const std::string same = "version: 12\n";
  Case cases[] = {
      {"argument",
       {"{tmp}/game"},
       "{tmp}/appdata",
       "game",
       same,
       {"Using {tmp}/game as path to folder.", latest}},
      {"only the first argument counts",
       {"{tmp}/game", "{tmp}/other", "--help"},
       "{tmp}/appdata",
       "game",
       same,
       {"Using {tmp}/game as path to folder.", latest}},
      {"relative argument stays relative",
       {"game"},
       std::nullopt,
       "game",
       same,
       {"Using game as path to folder.", latest}},
      {"APPDATA",
       {},
       "{tmp}/appdata",
       "appdata/.minecraft/versions/quelt",
       same,
       {defaultLine + "{tmp}/appdata/.minecraft/versions/quelt", latest}},
      {"APPDATA ending in a separator",
       {},
       "{tmp}/appdata/",
       "appdata/.minecraft/versions/quelt",
       same,
       {defaultLine + "{tmp}/appdata/.minecraft/versions/quelt", latest}},
      {"APPDATA unset",
       {},
       std::nullopt,
       ".minecraft/versions/quelt",
       same,
       {defaultLine + ".minecraft/versions/quelt", latest}},
      {"APPDATA empty",
       {},
       "",
       ".minecraft/versions/quelt",
       same,
       {defaultLine + ".minecraft/versions/quelt", latest}},
      // Only the words alone are answered; anything else is a folder.
      {"./--help names a folder",
       {"./--help"},
       "{tmp}/appdata",
       "--help",
       same,
       {"Using ./--help as path to folder.", latest}},
      {"--help before another argument names a folder",
       {"--help", "{tmp}/other"},
       "{tmp}/appdata",
       "--help",
       same,
       {"Using --help as path to folder.", latest}},
      // The empty argument is the folder: the record is "/.version.yml".
      {"empty argument",
       {""},
       "{tmp}/appdata",
       "appdata/.minecraft/versions/quelt",
       same,
       {"Using  as path to folder.",
        "no old version open /.version.yml: No such file or directory",
        kAnnouncement}},
  };
  ASSERT_FALSE(std::filesystem::exists("/.version.yml"));
  for (const Case& tc : cases) runCase(tc);
}

TEST_F(RunTest, ComparesWithTheVersionRecord) {
  const std::string folderLine = "Using {tmp}/game as path to folder.";
  Case cases[] = {
      {"no record",
       {"{tmp}/game"},
       std::nullopt,
       "",
       "",
       {folderLine,
        "no old version open {tmp}/game/.version.yml: No such file or "
        "directory",
        kAnnouncement}},
      {"older record",
       {"{tmp}/game"},
       std::nullopt,
       "game",
       "version: 11\n",
       {folderLine, kAnnouncement}},
      {"newer record counts as different",
       {"{tmp}/game"},
       std::nullopt,
       "game",
       "version: 13\n",
       {folderLine, kAnnouncement}},
      {"empty record is version 0",
       {"{tmp}/game"},
       std::nullopt,
       "game",
       "",
       {folderLine, kAnnouncement}},
      {"undecodable record",
       {"{tmp}/game"},
       std::nullopt,
       "game",
       "version: twelve\n",
       {folderLine, "no old version yaml: unmarshal errors:",
        "  line 1: cannot unmarshal !!str `twelve` into int", kAnnouncement}},
      {"equal numbers",
       {"{tmp}/game"},
       std::nullopt,
       "game",
       "version: 12\nforge_version: old\nurl_upgrade: x\nfiles: [a]\n",
       {folderLine, "You have the latest version."}},
  };
  for (const Case& tc : cases) runCase(tc);
}

// --help, -h, /? and --version as the only argument: the text on standard
// output, status 0, nothing fetched, and no file or folder made in the
// working directory, below APPDATA or at the root ("/?").
TEST_F(RunTest, AnswersHelpAndVersionTouchingNothing) {
  auto fingerprint = [](const std::string& name) {
    auto key = release::ParseSigningKeys(
        ReadFile(std::string(QUELT_TEST_KEYS) + "/" + name + ".pub"));
    EXPECT_TRUE(key && key->size() == 1u);
    return key ? release::KeyFingerprint(key->at(0)) : "";
  };
  const std::string firstLines = "quelt-updater " QUELT_VERSION
                                 " (updater version 1)\n"
                                 "Version document: " +
                                 Nginx::Url("/latest-version.yml") + "\n";
  struct {
    std::string program, arg, out;  // out: "{tmp}" for the temp folder
  } cases[] = {
      {QUELT_UPDATER_BIN, "--version",
       firstLines + "Release keys: none (takes unsigned version documents)\n"},
      {QUELT_SIGNED_UPDATER_BIN, "--version",
       firstLines +
           "Release keys (a version document must be signed by one):\n"
           "  " +
           fingerprint("a") + "\n  " + fingerprint("b") + "\n"},
      {QUELT_UPDATER_BIN, "--help", ""},
      {QUELT_UPDATER_BIN, "-h", ""},
      {QUELT_UPDATER_BIN, "/?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.arg);
    TempDir tmp;
    std::filesystem::create_directories(tmp / "work");
    std::filesystem::create_directories(tmp / "appdata/.minecraft/versions");
    WriteFile(tmp / "appdata/.minecraft/versions/other/.version.yml", "x");
    const auto before = Tree(tmp.path());
    testsupport::net::RunOptions options;
    options.argv = {c.program, c.arg};
    options.env = {{"APPDATA", tmp / "appdata"},
                   {"SSL_CERT_FILE", testsupport::net::TestCerts().caFile}};
    options.cwd = tmp / "work";
    auto result = testsupport::net::Run(options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    if (c.out.empty()) {
      EXPECT_TRUE(
          result.out.starts_with("usage: quelt-updater [GAME_FOLDER]\n"))
          << result.out;
      for (const std::string& part : std::vector<std::string>{
               Nginx::Url("/latest-version.yml"),
               "\n  " + (tmp / "appdata/.minecraft/versions/quelt") + "\n",
               "There are no options", "./--help is a folder"}) {
        EXPECT_NE(result.out.find(part), std::string::npos) << part;
      }
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(Tree(tmp.path()), before);
  }
  EXPECT_FALSE(std::filesystem::exists("/?"));
  EXPECT_TRUE(nginx_->AccessLog().empty());
}

TEST(RunFailureTest, VersionCheckFailureEndsTheRun) {
  TempDir tmp;
  WriteFile(tmp / "game/.version.yml", "version: 12\n");
  const std::string folderLine =
      "Using " + (tmp / "game") + " as path to folder.";
  {  // Nothing listens on the distribution server's port.
    Output out = runUpdater({tmp / "game"}, std::nullopt, tmp.path());
    EXPECT_EQ(out.exitCode, 0);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], folderLine);
    EXPECT_TRUE(out.lines[1].starts_with(
        "Error: Get \"" + Nginx::Url("/latest-version.yml") + "\": "))
        << out.lines[1];
  }
  {  // An error answer fails, whatever its page says.
    Nginx nginx("location = /latest-version.yml { return 404 \"Not Found\"; }");
    Output out = runUpdater({tmp / "game"}, std::nullopt, tmp.path());
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             folderLine, "Error: Get \"" +
                                             Nginx::Url("/latest-version.yml") +
                                             "\": unexpected status 404 "
                                             "Not Found"}));
  }
  {  // Certificate not trusted: the system store does not know the test CA.
    Nginx nginx;
    nginx.Put("/latest-version.yml", kDocument);
    testsupport::net::RunOptions options;
    options.argv = {QUELT_UPDATER_BIN, tmp / "game"};
    options.env = {{"SSL_CERT_FILE", std::nullopt},
                   {"SSL_CERT_DIR", std::nullopt}};
    auto result = testsupport::net::Run(options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(
        result.err.find(" Error: Get \"" + Nginx::Url("/latest-version.yml") +
                        "\": SSL certificate problem: unable to get "
                        "local issuer certificate\n"),
        std::string::npos)
        << result.err;
  }
}

TEST(RunFailureTest, UnknownAccountEndsTheRunBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // A user id without an account in the password database.
  const uid_t nobodyKnows = 54321;
  ASSERT_EQ(::getpwuid(nobodyKnows), nullptr);
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  // That user may not reach into the build folder (a clone inside a private
  // home folder): it runs a copy in the temp folder it can reach.
  const std::string program = tmp / "quelt-updater";
  std::filesystem::copy_file(QUELT_UPDATER_BIN, program);
  ::chmod(program.c_str(), 0755);
  Nginx nginx;
  nginx.Put("/latest-version.yml", kDocument);
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{tmp / "game"}}) {
    SCOPED_TRACE(args.size());
    Output out = runUpdater(args, "/appdata", tmp.path(), nobodyKnows, program);
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.lines,
              std::vector<std::string>{"user: unknown userid 54321"});
  }
  EXPECT_TRUE(nginx.AccessLog().empty());  // nothing was fetched
}

}  // namespace
