// quelt-publish end to end: releases published into nginx's document root
// and installed by the signed updater, run from the game folder as players
// run it; byte-identical output; refused trees; keygen; verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/net/nginx.h"
#include "support/net/programs.h"
#include "support/tempdir.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Messages;
using testsupport::net::Nginx;
using testsupport::net::RunProgram;
using testsupport::net::RunResult;
using testsupport::net::Tree;

const std::string kKeys = QUELT_TEST_KEYS;

class Publish : public ::testing::Test {
 protected:
  RunResult publish(const std::vector<std::string>& args,
                    const std::string& cwd = "") {
    std::vector<std::string> argv = {QUELT_PUBLISH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, cwd.empty() ? work.path() : cwd);
  }
  // Release n of tree into nginx's root, signed with key a, with the
  // release already there as the previous one when there is one.
  void release(int n, const std::string& tree) {
    std::vector<std::string> args = {
        "release",   tree,
        "--version", std::to_string(n),
        "--forge",   "47.2.0",
        "--url",     Nginx::Url("/pack-" + std::to_string(n) + ".zip"),
        "--out",     nginx.Root(),
        "--key",     kKeys + "/a.key"};
    if (stdfs::exists(nginx.Root() + "/latest-version.yml")) {
      args.push_back("--previous");
      args.push_back(nginx.Root());
    }
    auto r = publish(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The signed updater, from inside the game folder.
  void update(const std::string& game) {
    stdfs::create_directories(game);
    auto r = RunProgram({QUELT_SIGNED_UPDATER_BIN, game}, game);
    ASSERT_EQ(Messages(r.err).back(), "Game client updated successfully.")
        << r.err;
  }
  static std::map<std::string, std::string> installed(const std::string& game) {
    return Tree(game, {".version.yml"});
  }

  Nginx nginx;
  TempDir work;
};

TEST_F(Publish, PlayersFollowTheReleasesAlsoWhenTheySkipOne) {
  const std::string tree = work / "tree";
  const std::string regular = work / "regular", skipper = work / "skipper";
  WriteFile(tree + "/mods/core-1.0.jar", "core one");
  WriteFile(tree + "/config/old.cfg", "old");
  WriteFile(tree + "/config/keep.cfg", "fps=60\n");
  WriteFile(tree + "/oldmod/a.txt", "a");
  WriteFile(tree + "/oldmod/sub/b.txt", "b");
  stdfs::create_directories(tree + "/empty");
  release(1, tree);
  update(regular);
  update(skipper);
  EXPECT_EQ(installed(regular), Tree(tree));
  EXPECT_EQ(installed(skipper), Tree(tree));

  // Release 2: a file and a whole folder go, one is changed, one is added.
  stdfs::remove(tree + "/config/old.cfg");
  stdfs::remove_all(tree + "/oldmod");
  WriteFile(tree + "/config/keep.cfg", "fps=144\n");
  WriteFile(tree + "/mods/extra-2.0.jar", std::string(100000, 'x'));
  release(2, tree);
  EXPECT_NE(ReadFile(nginx.Root() + "/latest-version.yml")
                .find("files:\n    - oldmod/sub/b.txt\n    - config/old.cfg\n"
                      "    - oldmod/a.txt\n    - oldmod/sub\n    - oldmod\n"),
            std::string::npos)
      << ReadFile(nginx.Root() + "/latest-version.yml");
  update(regular);
  EXPECT_EQ(installed(regular), Tree(tree));

  // Release 3: the core is renamed and a file becomes a folder. The player
  // who skipped release 2 loses what release 2 removed as well.
  stdfs::remove(tree + "/mods/core-1.0.jar");
  WriteFile(tree + "/mods/core-3.0.jar", "core three");
  stdfs::remove(tree + "/config/keep.cfg");
  WriteFile(tree + "/config/keep.cfg/now-a-folder.cfg", "n");
  release(3, tree);
  update(regular);
  update(skipper);
  EXPECT_EQ(installed(regular), Tree(tree));
  EXPECT_EQ(installed(skipper), Tree(tree));

  auto verified =
      publish({"verify", nginx.Root(), "--key",
               ReadFile(kKeys + "/b.pub") + "," + ReadFile(kKeys + "/a.pub")});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.out.rfind("Release 3 is good: 7 entries, ", 0), 0u)
      << verified.out;
}

TEST_F(Publish, SameTreeGivesTheSameBytes) {
  const std::string tree = work / "tree";
  for (int i = 0; i < 40; ++i) {
    WriteFile(tree + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
              std::string(static_cast<size_t>(i) * 997,
                          static_cast<char>('a' + i % 26)));
  }
  for (const char* out : {"one", "two"}) {
    auto r = publish({"release", tree, "--version", "7", "--forge", "47.2.0",
                      "--url", "https://quelt.test/p.zip", "--out", work / out,
                      "--key", kKeys + "/a.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_EQ(Tree(work / "one"), Tree(work / "two"));
  EXPECT_EQ(Tree(work / "one").size(), 3u);

  // An output folder inside the tree would end up in the next release.
  auto inside = publish({"release", "tree", "--version", "7", "--forge", "1",
                         "--url", "https://h/p.zip", "--out", "tree/out"});
  EXPECT_EQ(inside.exitCode, 1);
  EXPECT_EQ(inside.err,
            "Error: the output folder tree/out lies inside the tree tree\n");
}

TEST_F(Publish, TreesTheUpdaterCouldNotInstallAreRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    std::string entry;  // below the tree
    bool symlink;
    std::string refused;  // the path named
    std::string why;
  } cases[] = {
      {"symbolic link", "mods/link.jar", true, "tree/mods/link.jar",
       "a symbolic link"},
      {"backslash", "mods/a\\b.jar", false, "tree/mods/a\\\\b.jar",
       "the updater reads \"\\\" in a name as a folder separator"},
      {"dots and spaces", "mods/. ./x.jar", false, "tree/mods/. .",
       "the updater refuses an element of only dots and spaces"},
      {"drive", "c:x", false, "tree/c:x",
       "the updater reads a name starting with \"c:\" as a drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string tree = dir / "tree";
    WriteFile(tree + "/mods/fine.jar", "fine");
    if (c.symlink) {
      stdfs::create_symlink("fine.jar", tree + "/" + c.entry);
    } else {
      WriteFile(tree + "/" + c.entry, "x");
    }
    const std::string out = dir / "out";
    stdfs::create_directories(out);
    auto r = publish({"release", "tree", "--version", "1", "--forge", "1",
                      "--url", "https://h/p.zip", "--out", "out"},
                     dir.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: refusing \"" + c.refused + "\": " + c.why + "\n");
    EXPECT_TRUE(Tree(out).empty());
  }
}

TEST_F(Publish, KeygenMakesAPrivateKeyAndNeverOverwritesOne) {
  auto r = publish({"keygen", "author.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string key = ReadFile(work / "author.key");
  struct stat st {};
  ASSERT_EQ(stat((work / "author.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(r.out.find("-DQUELT_SIGNING_KEY="), std::string::npos) << r.out;

  auto again = publish({"keygen", "author.key"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "Error: open author.key: File exists\n");
  EXPECT_EQ(ReadFile(work / "author.key"), key);
}

TEST_F(Publish, VerifyNamesTheFirstFailure) {
  WriteFile(work / "tree/mods/core.jar", std::string(5000, 'c'));
  auto made =
      publish({"release", "tree", "--version", "4", "--forge", "1", "--url",
               "https://h/p.zip", "--out", "out", "--key", kKeys + "/a.key"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string a = ReadFile(kKeys + "/a.pub"),
                    c = ReadFile(kKeys + "/c.pub");
  const std::string archive = ReadFile(work / "out/p.zip");

  auto good = publish({"verify", "out", "--key", a});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_EQ(good.out, "Release 4 is good: 2 entries, 5000 bytes unpacked, " +
                          std::to_string(archive.size()) +
                          " bytes to download, 0 paths to remove, signature "
                          "verified.\n");

  auto otherKey = publish({"verify", "out", "--key", c});
  EXPECT_EQ(otherKey.exitCode, 1);
  EXPECT_EQ(otherKey.err,
            "Error: version document \"out/latest-version.yml\" is not signed "
            "by a trusted key\n");

  std::string changed = archive;
  changed[40] ^= 1;
  WriteFile(work / "out/p.zip", changed);
  auto damaged = publish({"verify", "out"});
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_EQ(damaged.err.rfind("Error: archive \"out/p.zip\": sha256 ", 0), 0u)
      << damaged.err;
}

}  // namespace
