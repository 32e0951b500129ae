// Whole runs of the built quelt-updater against nginx: a player's game
// folder goes through updates, failures and retries, and the test checks the
// lines, the tree, the version record's bytes and the archive's fate.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/net/certs.h"
#include "support/net/fault_server.h"
#include "support/net/nginx.h"
#include "support/net/process.h"
#include "support/tempdir.h"
#include "support/zip/zip_writer.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::FaultServer;
using testsupport::net::Nginx;
namespace zipw = testsupport::zip;

constexpr const char* kProgress = "<progress>";
constexpr const char* kArchive = ".minecraft_update.zip";

// The messages of a run, time stamps removed, with kProgress where the
// progress display drew between two messages.
std::vector<std::string> messages(const std::string& err) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  auto begin = std::sregex_iterator(err.begin(), err.end(), kStamp);
  size_t pos = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    size_t at = static_cast<size_t>(it->position());
    if (at < pos) continue;  // a stamp inside a message's text
    if (at > pos) {
      EXPECT_NE(err.substr(pos, at - pos).find("Downloading update..."),
                std::string::npos)
          << err;
      out.push_back(kProgress);
    }
    size_t end = err.find('\n', at);
    EXPECT_NE(end, std::string::npos) << err;
    out.push_back(err.substr(at + 20, end - at - 20));
    pos = end + 1;
  }
  if (pos < err.size()) out.push_back(kProgress);
  return out;
}

// Every regular file below root with its content, by relative path.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      files[stdfs::relative(e.path(), root).string()] = ReadFile(e.path());
    }
  }
  return files;
}

class WholeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    game = work / "game";
    stdfs::create_directories(game);
  }

  // Runs the updater in the work folder with the game folder as argument.
  std::vector<std::string> run() {
    testsupport::net::RunOptions options;
    options.argv = {QUELT_UPDATER_BIN, game};
    options.env = {{"SSL_CERT_FILE", testsupport::net::TestCerts().caFile},
                   {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt},
                   {"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt}};
    options.cwd = work.path();
    auto result = testsupport::net::Run(options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    return messages(result.err);
  }

  void publish(int version, const std::string& archive,
               const std::vector<std::string>& files) {
    std::string doc =
        "version: " + std::to_string(version) +
        "\nforge_version: 47.2.0\nurl_upgrade: " + Nginx::Url("/pack.zip") +
        "\nfiles:";
    if (files.empty()) doc += " []";
    for (const auto& f : files) doc += "\n  - " + f;
    nginx.Put("/latest-version.yml", doc + "\n");
    nginx.Put("/pack.zip", archive);
  }

  // The version record the updater writes for a published version.
  static std::string record(int version,
                            const std::vector<std::string>& files) {
    std::string r =
        "version: " + std::to_string(version) +
        "\nforge_version: 47.2.0\nurl_upgrade: " + Nginx::Url("/pack.zip") +
        "\nfiles:";
    if (files.empty()) r += " []";
    r += "\n";
    for (const auto& f : files) r += "    - " + f + "\n";
    return r;
  }

  std::string folderLine() const {
    return "Using " + game + " as path to folder.";
  }

  Nginx nginx;
  TempDir work;
  std::string game;
};

const std::string kPack1 = zipw::Build({
    {.name = "mods/", .data = "", .attributes = zipw::UnixAttributes(040755)},
    {.name = "mods/core-1.0.jar", .data = "core one"},
    {.name = "config/quelt.cfg", .data = "fps=60\n"},
});

TEST_F(WholeUpdate, FreshFolderIsInstalledRecordedAndTheArchiveRemoved) {
  publish(1, kPack1, {});
  EXPECT_EQ(run(), (std::vector<std::string>{
                       folderLine(),
                       "no old version open " + game +
                           "/.version.yml: No such file or directory",
                       "A new version (1) is available!",
                       kProgress,
                       "Update downloaded successfully.",
                       "Unpacking and updating game client...",
                       "Game client updated successfully.",
                   }));
  EXPECT_EQ(tree(game), (std::map<std::string, std::string>{
                            {".version.yml", record(1, {})},
                            {"config/quelt.cfg", "fps=60\n"},
                            {"mods/core-1.0.jar", "core one"},
                        }));
  EXPECT_FALSE(stdfs::exists(work / kArchive));

  // Up to date: two lines, nothing fetched but the document, nothing touched.
  auto before = stdfs::last_write_time(game + "/.version.yml");
  EXPECT_EQ(run(), (std::vector<std::string>{folderLine(),
                                             "You have the latest version."}));
  EXPECT_EQ(stdfs::last_write_time(game + "/.version.yml"), before);
  EXPECT_EQ(nginx.AccessLog(3).back().uri, "/latest-version.yml");
}

TEST_F(WholeUpdate, SecondUpdateRemovesListedPathsAndReplacesFiles) {
  publish(1, kPack1, {});
  run();
  WriteFile(game + "/options.txt", "player's own settings");
  // Listed paths resolve against the working directory, not the game folder.
  const std::vector<std::string> files = {"game/mods/core-1.0.jar",
                                          "game/missing.jar"};
  publish(2,
          zipw::Build({{.name = "mods/core-2.0.jar", .data = "core two"},
                       {.name = "config/quelt.cfg", .data = "fps=144\n"}}),
          files);
  auto lines = run();
  EXPECT_EQ(lines.at(1), "A new version (2) is available!");
  EXPECT_EQ(lines.back(), "Game client updated successfully.");
  EXPECT_EQ(tree(game), (std::map<std::string, std::string>{
                            {".version.yml", record(2, files)},
                            {"config/quelt.cfg", "fps=144\n"},
                            {"mods/core-2.0.jar", "core two"},
                            {"options.txt", "player's own settings"},
                        }));
}

TEST_F(WholeUpdate, BrokenDownloadChangesNothingAndKeepsThePartialArchive) {
  publish(1, kPack1, {});
  run();
  const std::string recordBefore = ReadFile(game + "/.version.yml");
  FaultServer cut(
      {FaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000"
                         "\r\n\r\n" +
                         std::string(400, 'z'))});
  nginx.Put("/latest-version.yml",
            "version: 2\nurl_upgrade: " + cut.Url("/pack.zip") +
                "\nfiles: [game/mods/core-1.0.jar]\n");

  auto lines = run();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kProgress);
  EXPECT_EQ(lines.back(), "Error: unexpected EOF");
  EXPECT_EQ(ReadFile(work / kArchive), std::string(400, 'z'));
  EXPECT_EQ(ReadFile(game + "/.version.yml"), recordBefore);
  EXPECT_TRUE(stdfs::exists(game + "/mods/core-1.0.jar"));
}

TEST_F(WholeUpdate, DamagedArchiveIsNotRecordedAndTheNextRunTriesAgain) {
  publish(1, kPack1, {});
  run();
  const std::string recordBefore = ReadFile(game + "/.version.yml");
  std::string damaged = zipw::Build(
      {{.name = "mods/core-2.0.jar", .data = "core two", .crc = 1234}});
  publish(2, damaged, {"game/mods/core-1.0.jar"});

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto lines = run();
    EXPECT_EQ(lines.at(1), "A new version (2) is available!");
    EXPECT_EQ(lines.back(), "Error unpacking update: zip: checksum error");
    EXPECT_EQ(ReadFile(game + "/.version.yml"), recordBefore);
    EXPECT_FALSE(stdfs::exists(game + "/mods/core-1.0.jar"));
    EXPECT_FALSE(stdfs::exists(work / kArchive));
  }
}

TEST_F(WholeUpdate, RecordThatCannotBeWrittenIsReportedBeforeTheCleanup) {
  stdfs::create_directories(game + "/.version.yml");  // a folder in its place
  publish(1, kPack1, {});
  auto lines = run();
  EXPECT_EQ(lines.at(1),
            "no old version read " + game + "/.version.yml: is a directory");
  EXPECT_EQ(lines.back(), "Error saving version record: open " + game +
                              "/.version.yml: is a directory");
  EXPECT_EQ(ReadFile(game + "/mods/core-1.0.jar"), "core one");
  EXPECT_FALSE(stdfs::exists(work / kArchive));
}

TEST_F(WholeUpdate, ArchiveThatCannotBeRemovedHasTheLastLine) {
  // The document lists the archive itself: it is gone before unpacking.
  publish(1, kPack1, {kArchive});
  auto lines = run();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2],
            std::string("Error unpacking update: open ") + kArchive +
                ": No such file or directory");
  EXPECT_EQ(lines.back(), std::string("Error removing old update file: "
                                      "remove ") +
                              kArchive + ": No such file or directory");
  EXPECT_FALSE(stdfs::exists(game + "/.version.yml"));
}

}  // namespace
