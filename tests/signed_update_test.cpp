// Whole runs of the updater against releases made by quelt-publish and
// served by nginx: the archive's digest and size in every build, and the
// signature that a build with QUELT_SIGNING_KEY requires.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/sha256.h"
#include "release/time.h"
#include "support/net/nginx.h"
#include "support/net/programs.h"
#include "support/signing.h"
#include "support/tempdir.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Resign;
using testsupport::SetLine;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Failure;
using testsupport::net::FailureText;
using testsupport::net::Messages;
using testsupport::net::Native;
using testsupport::net::Nginx;
using testsupport::net::RunProgram;
using testsupport::net::Tree;

const std::string kKeys = QUELT_TEST_KEYS;

// Public: the case tables set up through it.
class SignedUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    game = work / "game";
    stdfs::create_directories(game);
    WriteFile(work / "tree/mods/core-1.0.jar", std::string(3000, 'j'));
    WriteFile(work / "tree/config/quelt.cfg", "fps=60\n");
  }

  // quelt-publish release of work/tree as version n into work/rel-<n>
  // (after release n-1 when there is one), signed with the test key named
  // (a, b, c) unless "", and served by nginx.
  // Gives what quelt-publish printed.
  std::string publish(const std::string& key, int n = 1,
                      const std::vector<std::string>& extra = {}) {
    const std::string out = work / ("rel-" + std::to_string(n));
    const std::string before = work / ("rel-" + std::to_string(n - 1));
    stdfs::remove_all(out);
    std::vector<std::string> argv = {QUELT_PUBLISH_BIN,
                                     "release",
                                     work / "tree",
                                     "--version",
                                     std::to_string(n),
                                     "--forge",
                                     "47.2.0",
                                     "--url",
                                     archiveUrl(n),
                                     "--out",
                                     out};
    if (stdfs::exists(before)) {
      argv.insert(argv.end(), {"--previous", before});
    } else {
      argv.push_back("--first");
    }
    if (!key.empty()) {
      argv.push_back("--key");
      argv.push_back(kKeys + "/" + key + ".key");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = RunProgram(argv, work.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    serveRelease(n);
    return r.out;
  }
  void serveRelease(int n) {
    const std::string out = work / ("rel-" + std::to_string(n));
    for (const auto& e : stdfs::directory_iterator(out)) {
      nginx.Put("/" + e.path().filename().string(),
                ReadFile(e.path().string()));
    }
  }
  std::string served(const std::string& name) const {
    return ReadFile(nginx.Root() + "/" + name);
  }

  std::vector<std::string> update(const char* updater) {
    auto r = RunProgram({updater, game}, work.path());
    EXPECT_EQ(r.exitCode, 0);
    return Messages(r.err);
  }
  std::vector<std::string> lines(const std::vector<std::string>& tail) const {
    std::vector<std::string> all = {"Using " + Native(game) +
                                    " as path to folder."};
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  }
  std::string noOldVersion() const {
    return "no old version open " + Native(game) +
           "/.version.yml: " + FailureText(Failure::kNotFound);
  }
  // Release n's archive: each release at an address of its own.
  static std::string archiveUrl(int n = 1) {
    return Nginx::Url(n == 1 ? "/pack.zip"
                             : "/pack-" + std::to_string(n) + ".zip");
  }
  static std::string documentUrl() { return Nginx::Url("/latest-version.yml"); }

  // The game folder holds the tree and a record of exactly four keys; a
  // signed build's record keeps the release time too.
  void expectInstalled(bool signedBuild = false) {
    auto installed = Tree(game, {".version.yml", ".minecraft_update.files"});
    EXPECT_EQ(installed, Tree(work / "tree"));
    std::string record =
        "version: 1\nforge_version: 47.2.0\nurl_upgrade: " + archiveUrl() +
        "\nfiles: []\n";
    if (signedBuild) record += "released: " + releasedOf(1) + "\n";
    EXPECT_EQ(ReadFile(game + "/.version.yml"), record);
    EXPECT_FALSE(stdfs::exists(work / ".minecraft_update.zip"));
  }
  std::string releasedOf(int n) {
    const std::string doc =
        ReadFile(work / ("rel-" + std::to_string(n)) + "/latest-version.yml");
    const size_t at = doc.find("\nreleased: ") + 11;
    return doc.substr(at, doc.find('\n', at) - at);
  }
  void expectNothingChanged() {
    EXPECT_TRUE(Tree(game).empty());
    EXPECT_FALSE(stdfs::exists(work / ".minecraft_update.zip"));
  }

  Nginx nginx;
  TempDir work;
  std::string game;
};

TEST_F(SignedUpdate, ArchiveThatMatchesItsDigestAndSizeInstalls) {
  publish("");
  EXPECT_EQ(update(QUELT_UPDATER_BIN),
            lines({noOldVersion(), "A new version (1) is available!",
                   "Update downloaded successfully.",
                   "Unpacking and updating game client...",
                   "Game client updated successfully."}));
  expectInstalled();
}

TEST_F(SignedUpdate, ArchiveThatDiffersFromItsDigestOrSizeIsRefused) {
  struct Case {
    const char* name;
    // Changes the served archive or document; gives the expected error.
    std::function<std::string(std::string& archive, std::string& document)>
        change;
  } cases[] = {
      {"one byte changed",
       [](std::string& archive, std::string&) {
         const std::string expected = crypto::Sha256Hex(archive);
         archive[archive.size() / 2] ^= 1;
         return "sha256 " + expected + " expected, " +
                crypto::Sha256Hex(archive) + " received";
       }},
      {"size one more than sent",
       [](std::string& archive, std::string& document) {
         const auto n = std::to_string(archive.size());
         const auto more = std::to_string(archive.size() + 1);
         document.replace(document.find("size: " + n), 6 + n.size(),
                          "size: " + more);
         return "size " + more + " expected, " + n + " received";
       }},
      {"body longer than size",
       [](std::string& archive, std::string& document) {
         const auto n = std::to_string(archive.size());
         const auto less = std::to_string(archive.size() - 1);
         document.replace(document.find("size: " + n), 6 + n.size(),
                          "size: " + less);
         return "size " + less + " expected, at least " + n + " received";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    stdfs::remove_all(work / "rel-1");
    publish("");
    std::string archive = served("pack.zip"),
                document = served("latest-version.yml");
    const std::string why = c.change(archive, document);
    nginx.Put("/pack.zip", archive);
    nginx.Put("/latest-version.yml", document);
    EXPECT_EQ(update(QUELT_UPDATER_BIN),
              lines({noOldVersion(), "A new version (1) is available!",
                     "Error: archive \"" + archiveUrl() + "\": " + why}));
    expectNothingChanged();
  }
}

TEST_F(SignedUpdate, SignedBuildInstallsReleasesSignedByEitherOfItsKeys) {
  for (const char* key : {"a", "b"}) {  // b: the key rotated in
    SCOPED_TRACE(key);
    stdfs::remove_all(game);
    stdfs::create_directories(game);
    stdfs::remove_all(work / "rel-1");
    publish(key);
    EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN),
              lines({noOldVersion(), "A new version (1) is available!",
                     "Update downloaded successfully.",
                     "Unpacking and updating game client...",
                     "Game client updated successfully."}));
    expectInstalled(true);
  }
}

TEST_F(SignedUpdate, SignedBuildRefusesBeforeAnyDownload) {
  const std::string notSigned = "version document \"" + documentUrl() +
                                "\" is not signed by a trusted key";
  struct Case {
    const char* name;
    std::function<void(SignedUpdate&)> setUp;
    std::string error;
  } cases[] = {
      {"a changed document byte",
       [](SignedUpdate& t) {
         t.publish("a");
         std::string doc = t.served("latest-version.yml");
         doc.replace(doc.find("47.2.0"), 6, "47.2.1");
         t.nginx.Put("/latest-version.yml", doc);
       },
       notSigned},
      {"another key", [](SignedUpdate& t) { t.publish("c"); }, notSigned},
      {"no signature line",
       [](SignedUpdate& t) {
         t.publish("a");
         std::string doc = t.served("latest-version.yml");
         doc.erase(doc.find("# quelt-signature: "));
         t.nginx.Put("/latest-version.yml", doc);
       },
       notSigned},
      {"a line after the signature line",
       [](SignedUpdate& t) {
         t.publish("a");
         t.nginx.Put("/latest-version.yml",
                     t.served("latest-version.yml") + "version: 9\n");
       },
       notSigned},
      {"a signature line that is not one",
       [](SignedUpdate& t) {
         t.publish("a");
         std::string doc = t.served("latest-version.yml");
         doc.replace(doc.find("# quelt-signature: ") + 19, std::string::npos,
                     "c2lnbmF0dXJl\n");
         t.nginx.Put("/latest-version.yml", doc);
       },
       notSigned},
      {"a signed document without sha256",
       [](SignedUpdate& t) {
         t.publish("a");
         t.nginx.Put("/latest-version.yml",
                     Resign(t.served("latest-version.yml"), kKeys + "/a.key",
                            [](std::string& doc) {
                              doc.erase(doc.find("sha256: "), 8 + 64 + 1);
                            }));
       },
       "signed version document \"" + documentUrl() + "\" gives no sha256"},
      {"a signed document without released",
       [](SignedUpdate& t) {
         t.publish("a");
         t.nginx.Put("/latest-version.yml",
                     Resign(t.served("latest-version.yml"), kKeys + "/a.key",
                            [](std::string& doc) {
                              doc.erase(doc.find("released: "), 10 + 20 + 1);
                            }));
       },
       "signed version document \"" + documentUrl() + "\" gives no released"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(work / "rel-1");
    c.setUp(*this);
    const size_t requestsBefore = nginx.AccessLog().size();
    EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN), lines({"Error: " + c.error}));
    for (const auto& entry : nginx.AccessLog(requestsBefore + 1)) {
      EXPECT_NE(entry.uri, "/pack.zip");
    }
    expectNothingChanged();
  }
}

TEST_F(SignedUpdate, OlderReleaseServedAgainIsRefusedWithNothingChanged) {
  publish("a", 1);
  update(QUELT_SIGNED_UPDATER_BIN);
  WriteFile(work / "tree/mods/fixed-2.0.jar", "the fix");
  publish("a", 2);
  EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN).back(),
            "Game client updated successfully.");
  const auto installed = Tree(game);
  EXPECT_EQ(Tree(game, {".version.yml", ".minecraft_update.files"}),
            Tree(work / "tree"));

  // A mirror replays release 1, signature and all: refused before any
  // download (the lines show none).
  serveRelease(1);
  EXPECT_EQ(
      update(QUELT_SIGNED_UPDATER_BIN),
      lines({"Error: version document released " + releasedOf(1) +
             " is older than the installed release (" + releasedOf(2) + ")"}));
  EXPECT_EQ(Tree(game), installed);
}

TEST_F(SignedUpdate, ExpiredDocumentIsRefusedAlsoWhenUpToDate) {
  publish("a", 1, {"--expires", "30"});
  update(QUELT_SIGNED_UPDATER_BIN);
  expectInstalled(true);
  const auto installed = Tree(game);

  // A frozen server keeps serving it past its expiry: the same release,
  // which looks exactly like an up-to-date one but for the time.
  nginx.Put("/latest-version.yml",
            Resign(served("latest-version.yml"), kKeys + "/a.key",
                   [](std::string& doc) {
                     SetLine(doc, "expires", "2001-01-31T00:00:00Z");
                   }));
  const std::vector<std::string> expired = {
      "Error: version document expired at 2001-01-31T00:00:00Z"};
  EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN), lines(expired));
  EXPECT_EQ(Tree(game), installed);

  stdfs::remove(game + "/.version.yml");
  std::vector<std::string> fresh = {noOldVersion()};
  fresh.insert(fresh.end(), expired.begin(), expired.end());
  EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN), lines(fresh));
}

// An author whose clock ran 400 days ahead published release 2: players
// refuse it before anything changes, and once the clock is right again the
// author's next release installs, also for a player whose updater took the
// future one before it checked the clock.
TEST_F(SignedUpdate, ReleaseStampedInTheFutureStrandsNoOne) {
  publish("a", 1);
  update(QUELT_SIGNED_UPDATER_BIN);
  const auto installed = Tree(game);
  WriteFile(work / "tree/mods/fixed-2.0.jar", "the fix");
  publish("a", 2);
  const std::string future =
      release::FormatTime(release::Now() + 400 * 24 * 60 * 60);
  const std::string document2 = work / "rel-2/latest-version.yml";
  WriteFile(document2, Resign(ReadFile(document2), kKeys + "/a.key",
                              [&](std::string& doc) {
                                SetLine(doc, "released", future);
                              }));
  serveRelease(2);
  auto refused = update(QUELT_SIGNED_UPDATER_BIN);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_TRUE(refused[1].starts_with("Error: version document released " +
                                     future +
                                     " is later than this computer's clock ("))
      << refused[1];
  EXPECT_TRUE(refused[1].ends_with(")")) << refused[1];
  EXPECT_EQ(Tree(game), installed);

  // What an updater without the check made of it: release 2 recorded.
  std::string record = ReadFile(game + "/.version.yml");
  SetLine(record, "released", future);
  record.replace(0, record.find('\n'), "version: 2");
  WriteFile(game + "/.version.yml", record);

  WriteFile(work / "tree/mods/fixed-3.0.jar", "the next fix");
  const std::string printed = publish("a", 3);
  EXPECT_NE(printed.find("The previous release was stamped " + future +
                         ", more than a day after this computer's clock"),
            std::string::npos)
      << printed;
  EXPECT_LT(releasedOf(3), future);
  EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN).back(),
            "Game client updated successfully.");
  EXPECT_EQ(Tree(game, {".version.yml", ".minecraft_update.files"}),
            Tree(work / "tree"));
  EXPECT_NE(ReadFile(game + "/.version.yml")
                .find("\nreleased: " + releasedOf(3) + "\n"),
            std::string::npos);
  EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN),
            lines({"You have the latest version."}));
}

}  // namespace
