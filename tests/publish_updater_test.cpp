// quelt-publish release --updater: the Windows updater program a release
// announces, read for its updater version, put beside the archive, carried
// forward by later releases, refused when players could not use it; and
// verify's check of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/sha256.h"
#include "support/net/nginx.h"
#include "support/net/programs.h"
#include "support/pe_image.h"
#include "support/tempdir.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::PeImage;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::net::Nginx;
using testsupport::net::RunProgram;
using testsupport::net::RunResult;

const std::string kKeys = QUELT_TEST_KEYS;

class PublishUpdater : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(work / "tree/mods/core-1.0.jar", "jar"); }
  std::string out(int n) { return work / ("rel-" + std::to_string(n)); }
  // Release n after release n-1 when there is one, signed with key a.
  RunResult release(int n, const std::vector<std::string>& extra = {},
                    const std::string& url = "") {
    std::vector<std::string> argv = {
        QUELT_PUBLISH_BIN,
        "release",
        work / "tree",
        "--version",
        std::to_string(n),
        "--forge",
        "47.2.0",
        "--url",
        url.empty() ? Nginx::Url("/pack-" + std::to_string(n) + ".zip") : url,
        "--out",
        out(n),
        "--key",
        kKeys + "/a.key"};
    if (stdfs::exists(out(n - 1))) {
      argv.insert(argv.end(), {"--previous", out(n - 1)});
    } else {
      argv.push_back("--first");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, work.path());
  }
  std::string program(const std::string& name,
                      const std::optional<std::string>& version,
                      const std::string& filler = "") {
    WriteFile(work / name, PeImage(version, filler));
    return work / name;
  }
  RunResult verify(int n) {
    return RunProgram({QUELT_PUBLISH_BIN, "verify", out(n), "--public-key",
                       ReadFile(kKeys + "/a.pub")},
                      work.path());
  }
  std::string announcement(const std::string& image, int version) {
    return "updater_version: " + std::to_string(version) + "\nupdater_url: " +
           Nginx::Url("/quelt-updater-" + std::to_string(version) + ".exe") +
           "\nupdater_sha256: " + crypto::Sha256Hex(image) +
           "\nupdater_size: " + std::to_string(image.size()) + "\n";
  }

  TempDir work;
};

TEST_F(PublishUpdater, AnnouncedBesideTheArchiveCarriedForwardAndVerified) {
  const std::string exe2 = program("two.exe", "2", "version two");
  auto r = release(1, {"--updater", exe2});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string image2 = ReadFile(exe2);
  EXPECT_EQ(ReadFile(out(1) + "/quelt-updater-2.exe"), image2);
  const std::string doc1 = ReadFile(out(1) + "/latest-version.yml");
  EXPECT_NE(doc1.find(announcement(image2, 2)), std::string::npos) << doc1;
  // The program goes up with the archive, before the document.
  EXPECT_NE(r.out.find("Updater: " + out(1) +
                       "/quelt-updater-2.exe (updater version 2): Windows "
                       "updaters below it replace themselves with it.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  1. " + out(1) + "/pack-1.zip\n  2. " + out(1) +
                       "/quelt-updater-2.exe\n  3. " + out(1) +
                       "/latest-version.yml.sig\n  4. " + out(1) +
                       "/latest-version.yml\n"),
            std::string::npos)
      << r.out;
  r = verify(1);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("updater version 2 checked, signature verified."),
            std::string::npos)
      << r.out;

  // Without --updater the announcement stays, with its program.
  r = release(2);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(out(2) + "/quelt-updater-2.exe"), image2);
  EXPECT_NE(
      ReadFile(out(2) + "/latest-version.yml").find(announcement(image2, 2)),
      std::string::npos);
  EXPECT_NE(r.out.find("(updater version 2, announced again)"),
            std::string::npos);
  EXPECT_EQ(verify(2).exitCode, 0);

  // The same program again, then a newer one.
  EXPECT_EQ(release(3, {"--updater", exe2}).exitCode, 0);
  const std::string exe3 = program("three.exe", "3");
  r = release(4, {"--updater", exe3});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(ReadFile(out(4) + "/latest-version.yml")
                .find(announcement(ReadFile(exe3), 3)),
            std::string::npos);
  EXPECT_FALSE(stdfs::exists(out(4) + "/quelt-updater-2.exe"));

  // A program changed after the release: verify names it.
  std::string changed = ReadFile(exe3);
  changed.back() ^= 1;
  WriteFile(out(4) + "/quelt-updater-3.exe", changed);
  r = verify(4);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: updater \"" + out(4) +
                       "/quelt-updater-3.exe\": sha256 " +
                       crypto::Sha256Hex(ReadFile(exe3)) + " expected, " +
                       crypto::Sha256Hex(changed) + " received\n");
}

TEST_F(PublishUpdater, ProgramsPlayersCouldNotUseAreRefusedWithNothingWritten) {
  ASSERT_EQ(release(1, {"--updater", program("three.exe", "3")}).exitCode, 0);
  struct Case {
    const char* name;
    std::string exe;
    std::string error;
    std::string url = "";
  } cases[] = {
      {"no version information", program("none.exe", std::nullopt),
       "updater " + work / "none.exe" +
           " has no UpdaterVersion in its version information"},
      {"not a Windows program", work / "tree/mods/core-1.0.jar",
       "updater " + work / "tree/mods/core-1.0.jar" +
           " is not a Windows program"},
      {"an updater version that is no number", program("x.exe", "x"),
       "updater " + work / "x.exe" +
           ": UpdaterVersion \"x\" is not a whole number above 0"},
      {"lower than the previous release's", program("two.exe", "2"),
       "--updater " + work / "two.exe" +
           " is updater version 2, lower than the previous release's (3): "
           "players never go back to an older updater"},
      {"the previous version, another program",
       program("other-three.exe", "3", "other"),
       "--updater " + work / "other-three.exe" +
           " is updater version 3 as the previous release's, but another "
           "program: players on that version would never get it (build it "
           "with a higher --updater-version)"},
      {"an archive address that is not https", program("four.exe", "4"),
       "--updater needs an https --url: updaters take a new program only "
       "over https, from beside the archive",
       Nginx::HttpUrl("/pack-2.zip")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = release(2, {"--updater", c.exe}, c.url);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_FALSE(stdfs::exists(out(2)));
  }
}

}  // namespace
