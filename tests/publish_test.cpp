// quelt-publish end to end: releases published into nginx's document root
// and installed by the signed updater, run from the game folder as players
// run it; byte-identical archives; refused trees; the checks of the
// previous release; the author's slips; keygen; verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "publish/release.h"
#include "release/document.h"
#include "release/signature.h"
#include "release/time.h"
#include "support/bytes.h"
#include "support/net/nginx.h"
#include "support/net/programs.h"
#include "support/signing.h"
#include "support/tempdir.h"
#include "support/zip/forge_crc.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::Resign;
using testsupport::SetLine;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Messages;
using testsupport::net::Nginx;
using testsupport::net::RunProgram;
using testsupport::net::RunResult;
using testsupport::net::Tree;

const std::string kKeys = QUELT_TEST_KEYS;

// The fingerprint of test key name, as quelt-publish shows it.
std::string fingerprint(const std::string& name) {
  auto key = crypto::Base64Decode(ReadFile(kKeys + "/" + name + ".pub"));
  return key ? release::KeyFingerprint(*key) : "no key " + name;
}

class Publish : public ::testing::Test {
 protected:
  RunResult publish(const std::vector<std::string>& args,
                    const std::string& cwd = "") {
    std::vector<std::string> argv = {QUELT_PUBLISH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, cwd.empty() ? work.path() : cwd);
  }
  // quelt-publish release of tree as version n into work/rel-<n>, after
  // release n-1 when there is one, with extra arguments.
  RunResult releaseInto(int n, const std::string& tree,
                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "release",   tree,
        "--version", std::to_string(n),
        "--forge",   "47.2.0",
        "--url",     Nginx::Url("/pack-" + std::to_string(n) + ".zip"),
        "--out",     out(n)};
    if (stdfs::exists(out(n - 1))) {
      args.insert(args.end(), {"--previous", out(n - 1)});
    } else {
      args.push_back("--first");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }
  // Release n, signed with key a, uploaded in the order it names.
  void release(int n, const std::string& tree) {
    auto r = releaseInto(n, tree, {"--key", kKeys + "/a.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err.substr(r.err.rfind('\r') + 1);
    serve(n);
  }
  void serve(int n) {
    for (const auto& e : stdfs::directory_iterator(out(n))) {
      nginx.Put("/" + e.path().filename().string(),
                ReadFile(e.path().string()));
    }
  }
  std::string out(int n) { return work / ("rel-" + std::to_string(n)); }
  // The signed updater, from inside the game folder.
  void update(const std::string& game) {
    stdfs::create_directories(game);
    auto r = RunProgram({QUELT_SIGNED_UPDATER_BIN, game}, game);
    ASSERT_EQ(Messages(r.err).back(), "Game client updated successfully.")
        << r.err;
  }
  static std::map<std::string, std::string> installed(const std::string& game) {
    return Tree(game, {".version.yml", ".minecraft_update.files"});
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
  const std::string document = ReadFile(out(2) + "/latest-version.yml");
  EXPECT_NE(document.find("files:\n    - oldmod/sub/b.txt\n    - config/old.cfg"
                          "\n    - oldmod/a.txt\n    - oldmod/sub\n    - oldmod"
                          "\nfiles_relative_to: game_folder\n"),
            std::string::npos)
      << document;
  update(regular);
  EXPECT_EQ(installed(regular), Tree(tree));

  // Release 3: the core is renamed and a file becomes a folder. The player
  // who skipped release 2 loses what release 2 removed as well: its list is
  // carried forward.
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
      publish({"verify", out(3), "--public-key",
               ReadFile(kKeys + "/b.pub") + "," + ReadFile(kKeys + "/a.pub")});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.out.rfind("Release 3 is good: 7 entries, ", 0), 0u)
      << verified.out;
}

// Players run the updater from anywhere (a shortcut, a launcher): the
// paths a release removes are the game folder's, never the working
// directory's. Enabled once the installation resolves files against the
// game folder for documents that say files_relative_to: game_folder.
TEST_F(Publish, RemovalsLandInTheGameFolderWhereverTheUpdaterRuns) {
  const std::string tree = work / "tree", game = work / "game",
                    elsewhere = work / "elsewhere";
  WriteFile(tree + "/mods/old.jar", "old");
  WriteFile(tree + "/mods/keep.jar", "keep");
  WriteFile(elsewhere + "/mods/old.jar", "not the game's");
  release(1, tree);
  stdfs::create_directories(game);
  auto first = RunProgram({QUELT_SIGNED_UPDATER_BIN, game}, elsewhere);
  ASSERT_EQ(Messages(first.err).back(), "Game client updated successfully.");

  stdfs::remove(tree + "/mods/old.jar");
  WriteFile(tree + "/mods/new.jar", "new");
  release(2, tree);
  auto second = RunProgram({QUELT_SIGNED_UPDATER_BIN, game}, elsewhere);
  ASSERT_EQ(Messages(second.err).back(), "Game client updated successfully.")
      << second.err;
  EXPECT_EQ(installed(game), Tree(tree));
  EXPECT_EQ(ReadFile(elsewhere + "/mods/old.jar"), "not the game's");
}

// A folder the new release drops, holding a file of the player's own: the
// update lands, the player's file stays, the emptied folders go. Enabled
// once the installation passes over a listed folder that still has content.
TEST_F(Publish, DroppedFolderKeepsThePlayersOwnFile) {
  const std::string tree = work / "tree", game = work / "game";
  WriteFile(tree + "/mods/core.jar", "core");
  WriteFile(tree + "/shaderpacks/pack.zip", "shaders");
  WriteFile(tree + "/shaderpacks/sub/more.zip", "more");
  release(1, tree);
  update(game);
  WriteFile(game + "/shaderpacks/mine.zip", "the player's");

  stdfs::remove_all(tree + "/shaderpacks");
  release(2, tree);
  update(game);
  auto want = Tree(tree);
  want["shaderpacks/"] = "";
  want["shaderpacks/mine.zip"] = "the player's";
  EXPECT_EQ(installed(game), want);
}

TEST_F(Publish, DocumentCarriesItsSignatureAndASigFileForOlderUpdaters) {
  WriteFile(work / "tree/mods/core.jar", "core");
  auto r = releaseInto(1, work / "tree", {"--key", kKeys + "/a.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string document = ReadFile(out(1) + "/latest-version.yml");
  auto pub = crypto::Base64Decode(ReadFile(kKeys + "/a.pub"));
  ASSERT_TRUE(pub);
  auto body = release::CheckSignedDocument(document, {*pub}, "d");
  ASSERT_TRUE(body) << document;
  EXPECT_NE(body->find("\nreleased: "), std::string::npos);
  auto sig = crypto::Base64Decode(
      ReadFile(out(1) + "/latest-version.yml.sig").substr(0, 88));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Verify(*sig, document, *pub));

  // The summary says what was packed and in which order to upload.
  const std::string o = out(1);
  EXPECT_NE(r.out.find("Packed 1 files (4 bytes) into " + o + "/pack-1.zip"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("Upload in this order, the document last:\n  1. " + o +
                 "/pack-1.zip\n  2. " + o + "/latest-version.yml.sig\n  3. " +
                 o + "/latest-version.yml\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Signed with the key SHA256:"), std::string::npos);
  EXPECT_NE(r.out.find("Serve latest-version.yml with \"Cache-Control: "
                       "no-cache\""),
            std::string::npos)
      << r.out;
}

TEST_F(Publish, SameTreeGivesTheSameArchive) {
  const std::string tree = work / "tree";
  for (int i = 0; i < 40; ++i) {
    WriteFile(tree + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
              std::string(static_cast<size_t>(i) * 997,
                          static_cast<char>('a' + i % 26)));
  }
  for (const char* o : {"one", "two"}) {
    auto r = publish({"release", tree, "--version", "7", "--forge", "47.2.0",
                      "--url", "https://quelt.test/p.zip", "--out", work / o,
                      "--first", "--key", kKeys + "/a.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_EQ(ReadFile(work / "one/p.zip"), ReadFile(work / "two/p.zip"));
  EXPECT_EQ(Tree(work / "one").size(), 3u);

  // An output folder inside the tree would end up in the next release.
  auto inside =
      publish({"release", "tree", "--version", "7", "--forge", "1", "--url",
               "https://h/p.zip", "--out", "tree/out", "--first"});
  EXPECT_EQ(inside.exitCode, 1);
  EXPECT_EQ(inside.err,
            "Error: the output folder tree/out lies inside the tree tree\n");
}

TEST_F(Publish, TreesSomePlayerCouldNotInstallAreRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // below the tree; "@" makes a link
    std::string err;
  } cases[] = {
      {"symbolic link",
       {"@mods/link.jar"},
       "Error: refusing \"tree/mods/link.jar\": a symbolic link\n"},
      {"backslash",
       {"mods/a\\b.jar"},
       "Error: refusing \"tree/mods/a\\\\b.jar\": holds \"\\\", which the "
       "updater reads as a folder separator\n"},
      {"dots and spaces",
       {"mods/. ./x.jar"},
       "Error: refusing \"tree/mods/. .\": has an element ending in a dot or "
       "space (\". .\"), which Windows drops\n"
       "Error: refusing \"tree/mods/. ./x.jar\": has an element ending in a "
       "dot or space (\". .\"), which Windows drops\n"},
      {"reserved names, each named",
       {"config/aux.cfg", "CON", "COM1.log", "a:b.txt", "what?.txt",
        "star*.jar", "x.txt "},
       "Error: refusing \"tree/COM1.log\": names a Windows device "
       "(\"COM1.log\"), which is no file in any folder\n"
       "Error: refusing \"tree/CON\": names a Windows device (\"CON\"), which "
       "is no file in any folder\n"
       "Error: refusing \"tree/a:b.txt\": holds \":\", which Windows does not "
       "allow in a name\n"
       "Error: refusing \"tree/config/aux.cfg\": names a Windows device "
       "(\"aux.cfg\"), which is no file in any folder\n"
       "Error: refusing \"tree/star*.jar\": holds \"*\", which Windows does "
       "not allow in a name\n"
       "Error: refusing \"tree/what?.txt\": holds \"?\", which Windows does "
       "not allow in a name\n"
       "Error: refusing \"tree/x.txt \": has an element ending in a dot or "
       "space (\"x.txt \"), which Windows drops\n"},
      {"case collision",
       {"mods/Sodium-Extra.jar", "mods/sodium-extra.jar"},
       "Error: refusing \"tree/mods/sodium-extra.jar\": differs only in "
       "letter case from \"mods/Sodium-Extra.jar\"\n"},
      {"the updater's own names",
       {".version.yml", ".minecraft_update.staging/x"},
       "Error: refusing \"tree/.minecraft_update.staging\": is one of the "
       "updater's own names\n"
       "Error: refusing \"tree/.minecraft_update.staging/x\": is one of the "
       "updater's own names\n"
       "Error: refusing \"tree/.version.yml\": is the version record's name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string tree = dir / "tree";
    WriteFile(tree + "/mods/fine.jar", "fine");
    for (const std::string& entry : c.entries) {
      if (entry.starts_with("@")) {
        stdfs::create_symlink("fine.jar", tree + "/" + entry.substr(1));
      } else {
        WriteFile(tree + "/" + entry, "x");
      }
    }
    auto r = publish({"release", "tree", "--version", "1", "--forge", "1",
                      "--url", "https://h/p.zip", "--out", "out", "--first"},
                     dir.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(stdfs::exists(dir / "out"));
  }
}

TEST_F(Publish, AuthorSlipsAreRefusedBeforeAnythingIsWritten) {
  WriteFile(work / "tree/mods/core.jar", "core");
  ASSERT_EQ(releaseInto(1, "tree", {"--key", kKeys + "/a.key"}).exitCode, 0);
  stdfs::create_directories(work / "empty-tree/config");
  WriteFile(work / "loose.key", ReadFile(kKeys + "/a.key"));
  stdfs::permissions(work / "loose.key", stdfs::perms(0644));
  const std::string base[] = {"release", "tree",           "--version",
                              "2",       "--forge",        "1",
                              "--url",   "https://h/p.zip"};
  auto args = [&](std::vector<std::string> rest) {
    std::vector<std::string> all(std::begin(base), std::end(base));
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;  // its first line
  } cases[] = {
      {"out is the previous release",
       args({"--out", out(1), "--previous", out(1)}), 1,
       "Error: the output folder " + out(1) +
           " is not empty: each release goes into a new folder"},
      {"neither previous nor first", args({"--out", "new"}), 2,
       "quelt-publish: release needs --previous PREV_DIR (the release before "
       "it), or --first for a pack's first release"},
      {"both", args({"--out", "new", "--first", "--previous", out(1)}), 2,
       "quelt-publish: --first and --previous exclude each other"},
      {"the previous version",
       {"release", "tree", "--version", "1", "--forge", "1", "--url",
        "https://h/p.zip", "--out", "new", "--previous", out(1)},
       1,
       "Error: --version 1 is the previous release's version: players on it "
       "would never get this release"},
      {"an empty tree",
       {"release", "empty-tree", "--version", "1", "--forge", "1", "--url",
        "https://h/p.zip", "--out", "new", "--first"},
       1,
       "Error: the tree empty-tree holds no files"},
      {"a key others can read",
       args({"--out", "new", "--first", "--key", "loose.key"}), 1,
       "Error: secret key file loose.key can be read by others (mode 0644); "
       "run: chmod 600 loose.key"},
      {"a previous release signed with another key",
       args({"--out", "new", "--previous", out(1), "--key", kKeys + "/b.key"}),
       1,
       "Error: previous release " + out(1) + ": version document \"" + out(1) +
           "/latest-version.yml\" does not verify with the key file " + kKeys +
           "/b.key (" + fingerprint("b") +
           "): it was signed with another key, or changed after signing; after "
           "a key change, give the key it was signed with as "
           "--previous-public-key"},
      {"checked with the wrong previous key",
       args({"--out", "new", "--previous", out(1), "--key", kKeys + "/b.key",
             "--previous-public-key", kKeys + "/c.pub"}),
       1,
       "Error: previous release " + out(1) + ": version document \"" + out(1) +
           "/latest-version.yml\" does not verify with --previous-public-key " +
           kKeys + "/c.pub (" + fingerprint("c") +
           "): it was signed with another key, or changed after signing"},
      {"the previous release's url",
       {"release", "tree", "--version", "2", "--forge", "1", "--url",
        Nginx::Url("/pack-1.zip"), "--out", "new", "--previous", out(1)},
       1,
       "Error: --url " + Nginx::Url("/pack-1.zip") +
           " is the previous release's; each release needs a new address: "
           "players resuming or updating by ranges would mix two archives"},
      {"expires not a number",
       args({"--out", "new", "--first", "--expires", "soon"}), 2,
       "quelt-publish: --expires soon is not a number of days (1 to 36500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = publish(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << r.err;
    EXPECT_FALSE(stdfs::exists(work / "new"));
  }
  EXPECT_EQ(Tree(out(1)).size(), 3u);

  // After a key change the previous release is checked with its own key.
  auto rotated = releaseInto(
      2, "tree",
      {"--key", kKeys + "/b.key", "--previous-public-key", kKeys + "/a.pub"});
  EXPECT_EQ(rotated.exitCode, 0) << rotated.err;
}

TEST_F(Publish, PreviousReleaseIsCheckedBeforeItIsCarriedForward) {
  WriteFile(work / "tree/mods/core.jar", "core");
  const std::string document = out(1) + "/latest-version.yml";
  const std::string thesis = "../../../Documents/thesis.odt";
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::string err;
  } cases[] = {
      {"a line added after signing",
       [&] {
         std::string text = ReadFile(document);
         WriteFile(document, "files: [" + thesis + "]\n" + text);
       },
       "Error: previous release " + out(1) + ": version document \"" +
           document + "\" does not verify with the key file " + kKeys +
           "/a.key (" + fingerprint("a") +
           "): it was signed with another key, or changed after signing; after "
           "a key change, give the key it was signed with as "
           "--previous-public-key\n"},
      {"signed, but listing a path outside the game folder",
       [&] {
         WriteFile(document, Resign(ReadFile(document), kKeys + "/a.key",
                                    [&](std::string& t) {
                                      SetLine(t, "files", "[" + thesis + "]");
                                    }));
       },
       "Error: previous release " + out(1) + ": " + out(1) +
           "/latest-version.yml: files lists \"" + thesis +
           "\", which has an empty, \".\" or \"..\" element\n"},
      {"archive changed",
       [&] {
         std::string zip = ReadFile(out(1) + "/pack-1.zip");
         zip[10] ^= 1;
         WriteFile(out(1) + "/pack-1.zip", zip);
       },
       "Error: previous release " + out(1) + ": archive \"" + out(1) +
           "/pack-1.zip\": sha256 "},
      {"released hours after the clock",
       [&] {
         WriteFile(
             document,
             Resign(ReadFile(document), kKeys + "/a.key", [&](std::string& t) {
               SetLine(t, "released",
                       release::FormatTime(release::Now() + 3 * 60 * 60));
             }));
       },
       "Error: this computer's clock ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(out(1));
    stdfs::remove_all(out(2));
    ASSERT_EQ(releaseInto(1, "tree", {"--key", kKeys + "/a.key"}).exitCode, 0);
    c.tamper();
    auto r = releaseInto(2, "tree", {"--key", kKeys + "/a.key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_FALSE(stdfs::exists(out(2)));
  }
}

// A previous release stamped more than a day after the clock came from a
// clock that ran ahead: players refused it or pass over it, so the next one
// is stamped with the clock, and the author is told.
TEST_F(Publish, PreviousReleaseFromAClockThatRanAheadDoesNotCount) {
  WriteFile(work / "tree/mods/core.jar", "core");
  ASSERT_EQ(releaseInto(1, "tree", {"--key", kKeys + "/a.key"}).exitCode, 0);
  const std::string document = out(1) + "/latest-version.yml";
  WriteFile(document,
            Resign(ReadFile(document), kKeys + "/a.key", [&](std::string& t) {
              SetLine(t, "released", "2999-01-01T00:00:00Z");
            }));
  const int64_t before = release::Now();
  auto r = releaseInto(2, "tree", {"--key", kKeys + "/a.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "The previous release was stamped 2999-01-01T00:00:00Z, more than "
            "a day after this computer's clock: players' updaters refused it "
            "or will pass over it. This release is stamped with the clock.");
  const std::string second = ReadFile(out(2) + "/latest-version.yml");
  const size_t at = second.find("\nreleased: ") + 11;
  auto released =
      release::ParseTime(second.substr(at, second.find('\n', at) - at));
  ASSERT_TRUE(released);
  EXPECT_GE(*released, before);
  EXPECT_LE(*released, release::Now());
}

// The clock that stamps a release, set: a day ahead of it is the limit.
TEST_F(Publish, ReleaseTimeFollowsTheClockItIsGiven) {
  WriteFile(work / "tree/mods/core.jar", "core");
  ASSERT_EQ(releaseInto(1, "tree").exitCode, 0);
  auto previous =
      release::DecodeMinecraftClient(ReadFile(out(1) + "/latest-version.yml"));
  ASSERT_TRUE(previous && previous->Released);
  const int64_t t = *previous->Released;
  constexpr int64_t day = 24 * 60 * 60;
  struct Case {
    const char* name;
    int64_t now;
    bool passes, previousInFuture;
  } cases[] = {
      {"after it", t + 60, true, false},
      {"a day behind it", t - day, false, false},
      {"more than a day behind it", t - day - 1, true, true},
  };
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish::ReleaseOptions options;
    options.tree = work / "tree";
    options.version = n;
    options.url = "https://h/p.zip";
    options.out = out(n++);
    options.previous = out(1);
    options.clock = [&] { return c.now; };
    auto summary = publish::Release(options);
    ASSERT_EQ(static_cast<bool>(summary), c.passes)
        << (summary ? "" : summary.error().message());
    if (!summary) continue;
    EXPECT_EQ(summary->released, c.now);
    EXPECT_EQ(summary->previousInFuture.has_value(), c.previousInFuture);
  }
}

TEST_F(Publish, KeygenMakesAPrivateKeyAndNeverOverwritesOne) {
  auto r = publish({"keygen", "keys/pack/author.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string key = ReadFile(work / "keys/pack/author.key");
  struct stat st {};
  ASSERT_EQ(stat((work / "keys/pack/author.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((work / "keys/pack").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(r.out.find("-DQUELT_SIGNING_KEY="), std::string::npos) << r.out;

  auto again = publish({"keygen", "keys/pack/author.key"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "Error: open keys/pack/author.key: File exists\n");
  EXPECT_EQ(ReadFile(work / "keys/pack/author.key"), key);
}

TEST_F(Publish, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string start;
  } cases[] = {
      {{"--help"}, "usage: quelt-publish COMMAND"},
      {{"release", "--help"}, "usage: quelt-publish release TREE"},
      {{"verify", "-h"}, "usage: quelt-publish verify DIR"},
      {{"keygen", "--help"}, "usage: quelt-publish keygen KEYFILE"},
      {{"--version"}, "quelt-publish "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = publish(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
  }
  auto unknown = publish({"publish"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err.rfind("quelt-publish: unknown command publish\n", 0),
            0u);
}

TEST_F(Publish, VerifyNamesTheFirstFailure) {
  WriteFile(work / "tree/mods/core.jar", std::string(5000, 'c'));
  WriteFile(work / "tree/mods/conx.jar", "x");
  auto made = releaseInto(4, "tree", {"--key", kKeys + "/a.key"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string a = ReadFile(kKeys + "/a.pub"),
                    c = ReadFile(kKeys + "/c.pub");
  const std::string dir = out(4), document = dir + "/latest-version.yml";
  const std::string archive = ReadFile(dir + "/pack-4.zip");

  auto good = publish({"verify", dir, "--public-key", a});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_EQ(good.out, "Release 4 is good: 3 entries, 5001 bytes unpacked, " +
                          std::to_string(archive.size()) +
                          " bytes to download, 0 paths to remove, signature "
                          "verified.\n");
  auto keyFile = publish({"verify", dir, "--public-key", kKeys + "/a.pub"});
  EXPECT_EQ(keyFile.exitCode, 0) << keyFile.err;

  auto otherKey = publish({"verify", dir, "--public-key", c});
  EXPECT_EQ(otherKey.exitCode, 1);
  EXPECT_EQ(otherKey.err, "Error: version document \"" + document +
                              "\" is not signed by a trusted key\n");
  auto secretKey = publish({"verify", dir, "--key", kKeys + "/a.key"});
  EXPECT_EQ(secretKey.exitCode, 2);

  // A stale .sig would fail every updater built before the signature line.
  const std::string sig = ReadFile(document + ".sig");
  WriteFile(document + ".sig", std::string(86, 'A') + "==\n");
  auto staleSig = publish({"verify", dir, "--public-key", a});
  EXPECT_EQ(staleSig.err, "Error: version document \"" + document +
                              "\" is not signed by a trusted key\n");
  WriteFile(document + ".sig", sig);

  std::string changed = archive;
  changed[40] ^= 1;
  WriteFile(dir + "/pack-4.zip", changed);
  auto damaged = publish({"verify", dir});
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_EQ(damaged.err.rfind("Error: archive \"" + dir +
                                  "/pack-4.zip\": "
                                  "sha256 ",
                              0),
            0u)
      << damaged.err;

  // An archive some player could not install, signed as if fine: a device
  // name in place of "conx.jar" (in both of its headers).
  std::string hostile = archive;
  for (size_t at = 0; (at = hostile.find("conx.jar", at)) != std::string::npos;)
    hostile.replace(at, 8, "con .jar");
  WriteFile(dir + "/pack-4.zip", hostile);
  auto sha256 = [](std::string_view bytes) {
    crypto::Sha256 sha;
    sha.Update(bytes);
    return sha.HexDigest();
  };
  // The names stand in the pinned directory too: it is pinned anew.
  auto number = [&](const std::string& key) {
    const std::string text = ReadFile(document);
    const size_t at = text.find("\n" + key + ": ") + key.size() + 3;
    return std::stoull(text.substr(at, text.find('\n', at) - at));
  };
  const std::string directory =
      hostile.substr(number("directory_offset"), number("directory_size"));
  WriteFile(document,
            Resign(ReadFile(document), kKeys + "/a.key", [&](std::string& t) {
              SetLine(t, "sha256", sha256(hostile));
              SetLine(t, "directory_sha256", sha256(directory));
            }));
  stdfs::remove(document + ".sig");
  auto reserved = publish({"verify", dir, "--public-key", a});
  EXPECT_EQ(reserved.exitCode, 1);
  EXPECT_EQ(reserved.err, "Error: archive \"" + dir +
                              "/pack-4.zip\": entry \"mods/con .jar\" names a "
                              "Windows device (\"con .jar\"), which is no file "
                              "in any folder\n");
}

// Where the document pins the central directory, players may fetch single
// entries, which only the entries' digests check: verify checks each one.
TEST_F(Publish, VerifyChecksEveryEntryOfAPinnedDirectory) {
  const std::string jar = Noise(5000, 7);  // stored, not deflated
  WriteFile(work / "tree/mods/core.jar", jar);
  WriteFile(work / "tree/config/quelt.cfg", "fps=60\n");
  auto made = releaseInto(5, "tree");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string dir = out(5), document = dir + "/latest-version.yml";
  const std::string archivePath = dir + "/pack-5.zip";
  const std::string original = ReadFile(archivePath),
                    originalDocument = ReadFile(document);
  auto sha256 = [](std::string_view bytes) {
    crypto::Sha256 sha;
    sha.Update(bytes);
    return sha.HexDigest();
  };
  auto number = [&](const std::string& key) {
    const size_t at = originalDocument.find("\n" + key + ": ") + key.size() + 3;
    return static_cast<size_t>(std::stoull(
        originalDocument.substr(at, originalDocument.find('\n', at) - at)));
  };
  const size_t directoryAt = number("directory_offset");
  const std::string where = "Error: archive \"" + archivePath + "\": ";

  struct Case {
    const char* name;
    // Changes the archive; gives the expected error ("" passes).
    std::function<std::string(std::string& archive)> change;
  } cases[] = {
      {"the release as published", [](std::string&) { return std::string(); }},
      {"an entry's bytes replaced, same size and CRC-32",
       [&](std::string& archive) {
         const size_t name = archive.find("mods/core.jar");
         const size_t extra = static_cast<uint8_t>(archive[name - 2]) |
                              static_cast<uint8_t>(archive[name - 1]) << 8;
         const size_t data = name + 13 + extra;
         EXPECT_EQ(archive.compare(data, jar.size(), jar), 0);
         std::string forged = jar;
         forged[100] ^= 1;
         testsupport::zip::ForceCrc32(forged, testsupport::zip::Crc32(jar));
         archive.replace(data, forged.size(), forged);
         return where + "entry \"mods/core.jar\": sha256 " + sha256(jar) +
                " expected, " + sha256(forged) + " received";
       }},
      {"an entry's digest gone from the directory",
       [&](std::string& archive) {
         // The field's id changed: a field every reader passes over.
         const size_t name = archive.find("mods/core.jar", directoryAt);
         const size_t id = archive.find("\x71\x75\x20", name);
         EXPECT_NE(id, std::string::npos);
         archive[id] = 0x72;
         return where + "entry \"mods/core.jar\" gives no sha256";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = original;
    const std::string error = c.change(archive);
    WriteFile(archivePath, archive);
    // Pinned anew, as a tool that trusts its input would pin it.
    std::string text = originalDocument;
    SetLine(text, "sha256", sha256(archive));
    SetLine(text, "directory_sha256",
            sha256(archive.substr(directoryAt, number("directory_size"))));
    WriteFile(document, text);
    auto r = publish({"verify", dir});
    EXPECT_EQ(r.exitCode, error.empty() ? 0 : 1);
    EXPECT_EQ(r.err, error.empty() ? "" : error + "\n");
  }

  // The directory changed after it was pinned.
  std::string archive = original;
  archive[directoryAt + 12] ^= 1;  // the first header's time
  WriteFile(archivePath, archive);
  std::string text = originalDocument;
  SetLine(text, "sha256", sha256(archive));
  WriteFile(document, text);
  auto r = publish({"verify", dir});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            where + "directory_sha256 " +
                sha256(original.substr(directoryAt, number("directory_size"))) +
                " expected, " +
                sha256(archive.substr(directoryAt, number("directory_size"))) +
                " received\n");
}

}  // namespace
