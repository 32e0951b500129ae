// Whole runs of an updater that replaces itself: a signed release announces
// a newer updater program (updater_*), served by nginx; the updater at
// version 1 puts it in its place and hands it the run. Every failure leaves
// the program as it was and the game update still lands.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/sha256.h"
#include "support/net/nginx.h"
#include "support/net/programs.h"
#include "support/signing.h"
#include "support/spawn.h"
#include "support/tempdir.h"
#include "support/tmpfs.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Resign;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Messages;
using testsupport::net::Nginx;
using testsupport::net::RunOptions;
using testsupport::net::RunProgram;
using testsupport::net::Tree;

const std::string kKeys = QUELT_TEST_KEYS;

// The updater's announcement, as the document's lines.
std::string announcement(const std::string& version, const std::string& url,
                         const std::string& digest, size_t size) {
  return "updater_version: " + version + "\nupdater_url: " + url +
         "\nupdater_sha256: " + digest +
         "\nupdater_size: " + std::to_string(size) + "\n";
}

class SelfUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    game = work / "game";
    bin = work / "bin";
    exe = bin + "/quelt-updater";
    stdfs::create_directories(game);
    stdfs::create_directories(bin);
    WriteFile(work / "tree/mods/core-1.0.jar", std::string(3000, 'j'));
    version1 = ReadFile(QUELT_SELF_UPDATER_BIN);
    version2 = ReadFile(QUELT_SELF_UPDATER_2_BIN);
    nginx.Put("/quelt-updater-2", version2);
  }
  void install() {
    stdfs::copy_file(QUELT_SELF_UPDATER_BIN, exe,
                     stdfs::copy_options::overwrite_existing);
  }

  // Release 1 of work/tree signed with key a, its document with the lines
  // extra added and signed again.
  void publish(const std::string& extra) {
    auto r = RunProgram(
        {QUELT_PUBLISH_BIN, "release", work / "tree", "--version", "1",
         "--forge", "47.2.0", "--url", Nginx::Url("/pack.zip"), "--out",
         work / "rel", "--first", "--key", kKeys + "/a.key"},
        work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    nginx.Put("/pack.zip", ReadFile(work / "rel/pack.zip"));
    nginx.Put(
        "/latest-version.yml",
        Resign(ReadFile(work / "rel/latest-version.yml"), kKeys + "/a.key",
               [&](std::string& doc) { doc += extra; }));
  }
  std::string announce2() const {
    return announcement("2", Nginx::Url("/quelt-updater-2"),
                        crypto::Sha256Hex(version2), version2.size());
  }

  std::vector<std::string> update(
      const std::map<std::string, std::optional<std::string>>& env = {}) {
    RunOptions options;
    options.argv = {exe, game};
    options.env = {{"SSL_CERT_FILE", testsupport::net::TestCerts().caFile},
                   {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt}};
    options.env.insert(env.begin(), env.end());
    options.cwd = work.path();
    auto r = testsupport::net::Run(options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Messages(r.err);
  }
  std::vector<std::string> gameUpdate() const {
    return {"Using " + game + " as path to folder.",
            "no old version open " + game +
                "/.version.yml: No such file or directory",
            "A new version (1) is available!",
            "Update downloaded successfully.",
            "Unpacking and updating game client...",
            "Game client updated successfully."};
  }
  std::vector<std::string> withSelfUpdate(
      const std::vector<std::string>& lines) const {
    std::vector<std::string> all = gameUpdate();
    all.insert(all.begin() + 2, lines.begin(), lines.end());
    return all;
  }
  // The folder of the updater, each file's content named: "version 1",
  // "version 2", "killed" (the stand-in) or its size in bytes.
  std::map<std::string, std::string> programs() const {
    std::map<std::string, std::string> named;
    for (const auto& [name, content] : Tree(bin)) {
      named[name] = content == version1   ? "version 1"
                    : content == version2 ? "version 2"
                    : content == killedImage
                        ? "killed"
                        : std::to_string(content.size()) + " bytes";
    }
    return named;
  }
  using Named = std::map<std::string, std::string>;
  void expectGameInstalled() {
    EXPECT_EQ(Tree(game, {".version.yml", ".minecraft_update.files"}),
              Tree(work / "tree"));
  }

  Nginx nginx;
  TempDir work;
  std::string game, bin, exe, version1, version2;
  const std::string killed = testsupport::ProgramDir() + "/self_update_killed";
  const std::string killedImage = ReadFile(killed);
};

TEST_F(SelfUpdate, NewerUpdaterReplacesTheRunningOneAndFinishesTheRun) {
  install();
  publish(announce2());
  // The new program's own run follows its announcement.
  std::vector<std::string> expected = {
      "Using " + game + " as path to folder.",
      "no old version open " + game +
          "/.version.yml: No such file or directory",
      "Updating the updater to version 2...", "Updater updated."};
  for (const std::string& line : gameUpdate()) expected.push_back(line);
  EXPECT_EQ(update(), expected);
  EXPECT_EQ(programs(), (Named{{"quelt-updater", "version 2"}}));
  EXPECT_NE(stdfs::status(exe).permissions() & stdfs::perms::owner_exec,
            stdfs::perms::none);
  auto version = RunProgram({exe, "--version"}, work.path());
  EXPECT_NE(version.out.find("(updater version 2)"), std::string::npos)
      << version.out;
  expectGameInstalled();

  // Version 2 meets its own announcement: nothing more to do.
  EXPECT_EQ(update(),
            (std::vector<std::string>{"Using " + game + " as path to folder.",
                                      "You have the latest version."}));
  EXPECT_EQ(programs(), (Named{{"quelt-updater", "version 2"}}));
}

TEST_F(SelfUpdate, FailureKeepsTheProgramAndTheGameUpdateLands) {
  const std::string url = Nginx::Url("/quelt-updater-2");
  const std::string half = version2.substr(0, version2.size() / 2);
  const std::string other = crypto::Sha256Hex("another program");
  struct Case {
    const char* name;
    std::function<std::string(SelfUpdate&)> announce;  // the document's lines
    std::vector<std::string> lines;  // between the folder lines and the game's
    std::map<std::string, std::optional<std::string>> env = {};
  } cases[] = {
      {"a digest that differs",
       [&](SelfUpdate& t) {
         return announcement("2", url, other, t.version2.size());
       },
       {"Updating the updater to version 2...",
        "Error updating the updater: updater \"" + url + "\": sha256 " + other +
            " expected, " + crypto::Sha256Hex(version2) + " received"}},
      {"a download cut short",
       [&](SelfUpdate& t) {
         t.nginx.Put("/quelt-updater-half", half);
         return announcement("2", Nginx::Url("/quelt-updater-half"),
                             crypto::Sha256Hex(version2), version2.size());
       },
       {"Updating the updater to version 2...",
        "Error updating the updater: updater \"" +
            Nginx::Url("/quelt-updater-half") + "\": size " +
            std::to_string(version2.size()) + " expected, " +
            std::to_string(half.size()) + " received"}},
      {"an address that is not https",
       [&](SelfUpdate& t) {
         return announcement("2", Nginx::HttpUrl("/quelt-updater-2"),
                             crypto::Sha256Hex(t.version2), t.version2.size());
       },
       {"Updating the updater to version 2...",
        "Error updating the updater: version document: updater_url \"" +
            Nginx::HttpUrl("/quelt-updater-2") + "\" is not an https address"}},
      {"an announcement without its size",
       [&](SelfUpdate& t) {
         return "updater_version: 3\nupdater_url: " + url +
                "\nupdater_sha256: " + crypto::Sha256Hex(t.version2) + "\n";
       },
       {"Updating the updater to version 3...",
        "Error updating the updater: version document: updater_version 3 "
        "comes without updater_size"}},
      {"the same version",
       [&](SelfUpdate& t) {
         return announcement("1", url, crypto::Sha256Hex(t.version2),
                             t.version2.size());
       },
       {}},
      {"a lower version",
       [&](SelfUpdate& t) {
         return announcement("0", url, crypto::Sha256Hex(t.version2),
                             t.version2.size());
       },
       {}},
      {"started by a self-update",
       [&](SelfUpdate& t) { return t.announce2(); },
       {},
       {{"QUELT_UPDATER_REPLACED", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    stdfs::remove_all(work / "rel");
    install();
    publish(c.announce(*this));
    EXPECT_EQ(update(c.env), withSelfUpdate(c.lines));
    EXPECT_EQ(programs(), (Named{{"quelt-updater", "version 1"}}));
    expectGameInstalled();
  }
}

// A folder the player cannot write (Program Files, say): a read-only file
// system here, which stops root too.
TEST_F(SelfUpdate, UnwritableFolderKeepsTheProgram) {
  auto mount = testsupport::Tmpfs::Mount(bin, "size=64m");
  if (!mount) GTEST_SKIP() << "needs root to mount a tmpfs";
  install();
  ASSERT_EQ(std::system(("mount -o remount,ro " + bin).c_str()), 0);
  publish(announce2());
  EXPECT_EQ(update(),
            withSelfUpdate({"Updating the updater to version 2...",
                            "Error updating the updater: open " + exe +
                                ".lock: Read-only file system"}));
  EXPECT_EQ(programs(), (Named{{"quelt-updater", "version 1"}}));
  expectGameInstalled();
}

// What a replacement that a kill cut short leaves beside the program, the
// next run clears: a partial new program, the old one moved aside.
TEST_F(SelfUpdate, NextRunClearsWhatAKilledReplacementLeft) {
  install();
  WriteFile(exe + ".new", version2.substr(0, 1000));
  WriteFile(exe + ".old", version1);
  publish(announce2());
  update();
  EXPECT_EQ(programs(), (Named{{"quelt-updater", "version 2"}}));
  expectGameInstalled();
}

// A kill at each point of the replacement leaves a program that works at
// the updater's path (here a rename over it: the old one or the new one),
// and the next run finishes what was left.
TEST_F(SelfUpdate, KillAtEachPointLeavesAWorkingProgram) {
  publish("");
  const std::string announced = "2 " + Nginx::Url("/quelt-updater-2") + " " +
                                crypto::Sha256Hex(version2) + " " +
                                std::to_string(version2.size());
  struct Case {
    const char* point;
    Named left;  // what the kill leaves beside the updater
  } cases[] = {
      {"downloaded",
       {{"quelt-updater", "killed"},
        {"quelt-updater.lock", "0 bytes"},
        {"quelt-updater.new", "version 2"}}},
      {"aside",  // nothing moves aside here: the rename goes over it
       {{"quelt-updater", "killed"},
        {"quelt-updater.lock", "0 bytes"},
        {"quelt-updater.new", "version 2"}}},
      {"replaced",
       {{"quelt-updater", "version 2"}, {"quelt-updater.lock", "0 bytes"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    stdfs::remove_all(bin);
    stdfs::create_directories(bin);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    stdfs::copy_file(killed, exe);
    RunOptions options;
    options.argv = {exe, game};
    options.env = {{"SSL_CERT_FILE", testsupport::net::TestCerts().caFile},
                   {"QUELT_TEST_UPDATER", announced},
                   {"QUELT_TEST_KILL_AT", c.point}};
    options.cwd = work.path();
    EXPECT_EQ(testsupport::net::Run(options).exitCode, 42);
    EXPECT_EQ(programs(), c.left);

    // The next run: the program at the path, without a kill.
    options.env["QUELT_TEST_KILL_AT"] = std::nullopt;
    auto r = testsupport::net::Run(options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Messages(r.err).back(), "Game client updated successfully.");
    EXPECT_EQ(programs(), (Named{{"quelt-updater", "version 2"}}));
    expectGameInstalled();
  }
}

}  // namespace
