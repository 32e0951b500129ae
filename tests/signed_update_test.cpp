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
using testsupport::net::Tree;

const std::string kKeys = QUELT_TEST_KEYS;

std::string sha256(const std::string& bytes) {
  crypto::Sha256 sha;
  sha.Update(bytes);
  return sha.HexDigest();
}

// Public: the case tables set up through it.
class SignedUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    game = work / "game";
    stdfs::create_directories(game);
    WriteFile(work / "tree/mods/core-1.0.jar", std::string(3000, 'j'));
    WriteFile(work / "tree/config/quelt.cfg", "fps=60\n");
  }

  // quelt-publish release of work/tree as version 1 into nginx's root,
  // signed with the test key named (a, b, c) unless "".
  void publish(const std::string& key) {
    std::vector<std::string> argv = {
        QUELT_PUBLISH_BIN, "release", work / "tree", "--version",  "1",
        "--forge",         "47.2.0",  "--url",       archiveUrl(), "--out",
        nginx.Root()};
    if (!key.empty()) {
      argv.push_back("--key");
      argv.push_back(kKeys + "/" + key + ".key");
    }
    auto r = RunProgram(argv, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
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
    std::vector<std::string> all = {"Using " + game + " as path to folder."};
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  }
  std::string noOldVersion() const {
    return "no old version open " + game +
           "/.version.yml: No such file or directory";
  }
  static std::string archiveUrl() { return Nginx::Url("/pack.zip"); }
  static std::string documentUrl() { return Nginx::Url("/latest-version.yml"); }

  // The game folder holds the tree and a record of exactly four keys.
  void expectInstalled() {
    auto installed = Tree(game, {".version.yml"});
    EXPECT_EQ(installed, Tree(work / "tree"));
    EXPECT_EQ(ReadFile(game + "/.version.yml"),
              "version: 1\nforge_version: 47.2.0\nurl_upgrade: " +
                  archiveUrl() + "\nfiles: []\n");
    EXPECT_FALSE(stdfs::exists(work / ".minecraft_update.zip"));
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
         const std::string expected = sha256(archive);
         archive[archive.size() / 2] ^= 1;
         return "sha256 " + expected + " expected, " + sha256(archive) +
                " received";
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
    publish(key);
    EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN),
              lines({noOldVersion(), "A new version (1) is available!",
                     "Update downloaded successfully.",
                     "Unpacking and updating game client...",
                     "Game client updated successfully."}));
    expectInstalled();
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
      {"no signature file",
       [](SignedUpdate& t) {
         t.publish("a");
         stdfs::remove(t.nginx.Root() + "/latest-version.yml.sig");
       },
       "Get \"" + documentUrl() + ".sig\": unexpected status 404 Not Found"},
      {"a signature that is not one",
       [](SignedUpdate& t) {
         t.publish("a");
         t.nginx.Put("/latest-version.yml.sig", "c2lnbmF0dXJl\n");
       },
       "signature \"" + documentUrl() +
           ".sig\" is not one line of base64 of 64 bytes"},
      {"a signed document without sha256",
       [](SignedUpdate& t) {
         t.publish("a");
         std::string doc = t.served("latest-version.yml");
         doc.erase(doc.find("sha256: "), 8 + 64 + 1);
         auto secret =
             crypto::Base64Decode(ReadFile(kKeys + "/a.key").substr(0, 88));
         ASSERT_TRUE(secret);
         t.nginx.Put("/latest-version.yml", doc);
         t.nginx.Put("/latest-version.yml.sig",
                     crypto::Base64Encode(crypto::Sign(doc, *secret)) + "\n");
       },
       "signed version document \"" + documentUrl() + "\" gives no sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp(*this);
    const size_t requestsBefore = nginx.AccessLog().size();
    EXPECT_EQ(update(QUELT_SIGNED_UPDATER_BIN), lines({"Error: " + c.error}));
    for (const auto& entry : nginx.AccessLog(requestsBefore + 1)) {
      EXPECT_NE(entry.uri, "/pack.zip");
    }
    expectNothingChanged();
  }
}

}  // namespace
