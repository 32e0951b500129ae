// CheckForUpdates against nginx serving the built-in address
// (https://quelt.test:<test port>/latest-version.yml).
#include "updater/version_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/net/certs.h"
#include "support/net/nginx.h"
#include "updater/constants.h"

namespace {

using testsupport::net::Nginx;
using updater::MinecraftClient;

const MinecraftClient kNoTime;

class CheckForUpdatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::net::TrustTestCertsDirectly(); }
};

TEST_F(CheckForUpdatesTest, DecodesTheDocument) {
  ASSERT_EQ(std::string(updater::kVersionDocumentUrl),
            Nginx::Url("/latest-version.yml"));
  Nginx nginx;
  // Keys beyond the four and another order change nothing. nginx sends .yml
  // gzip-compressed, so this is also the decompressed text.
  nginx.Put("/latest-version.yml",
            "# the pack\nfiles:\n  - mods/old-mod-1.0.jar\n  - config/old.cfg\n"
            "url_upgrade: https://quelt.test/update.zip\nchangelog: [a, b]\n"
            "forge_version: 47.2.0\nversion: 12\n");
  auto latest = updater::CheckForUpdates();
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest,
            (MinecraftClient{12,
                             "47.2.0",
                             "https://quelt.test/update.zip",
                             {"mods/old-mod-1.0.jar", "config/old.cfg"}}));
  auto log = nginx.AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].acceptEncoding, "gzip");
  // A cache on the way checks with the server first.
  EXPECT_EQ(log[0].cacheControl, "no-cache");
}

// An answer outside 200-299 is a failure, whatever its body; a success is
// decoded.
TEST_F(CheckForUpdatesTest, ErrorStatusesFailAndSuccessesAreDecoded) {
  const std::string get = "Get \"" + Nginx::Url("/latest-version.yml") + "\": ";
  struct Case {
    std::string name;
    std::string location;  // how nginx answers /latest-version.yml
    std::string error;     // empty: the zero record
  } cases[] = {
      {"404 page", "return 404 \"Not Found\";",
       get + "unexpected status 404 Not Found"},
      {"500 empty", "error_page 500 /.empty-page; return 500;",
       get + "unexpected status 500 Internal Server Error"},
      {"503 with a valid document", "return 503 \"version: 3\";",
       get + "unexpected status 503 Service "
             "Unavailable"},
      {"an unregistered code: the number alone", "return 599 \"version: 3\";",
       get + "unexpected status 599"},
      {"a redirect without a Location is the final answer", "return 302 \"\";",
       get + "unexpected status 302 Found"},
      {"204 no content: the zero record", "return 204;", ""},
      {"200 not YAML", "return 200 \"version: a: b\";",
       "yaml: mapping values are not allowed in this context"},
      {"200 wrong type", "return 200 \"version: twelve\";",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `twelve` "
       "into int"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Nginx nginx("location = /latest-version.yml { " + tc.location + " }");
    auto latest = updater::CheckForUpdates();
    if (tc.error.empty()) {
      ASSERT_TRUE(latest) << latest.error().message();
      EXPECT_EQ(*latest, MinecraftClient{});
    } else {
      ASSERT_FALSE(latest);
      EXPECT_EQ(latest.error().message(), tc.error);
    }
  }
}

TEST_F(CheckForUpdatesTest, DocumentIsCappedAt8MiB) {
  const long long cap = updater::kMaxVersionDocumentBytes;
  ASSERT_EQ(cap, 8 << 20);
  const std::string head = "version: 7\n#";
  const std::string atCap =
      head + std::string(static_cast<size_t>(cap) - head.size() - 1, 'x') +
      "\n";
  const std::string tooLarge = "version document \"" +
                               Nginx::Url("/latest-version.yml") +
                               "\" is larger than 8 MiB";
  struct Case {
    std::string name;
    std::string location;
  } cases[] = {
      // Compressed: the length shows only while reading.
      {"gzip", ""},
      // Announced by Content-Length.
      {"identity", "location = /latest-version.yml { gzip off; }"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Nginx nginx(tc.location);
    nginx.Put("/latest-version.yml", atCap);
    auto latest = updater::CheckForUpdates();
    ASSERT_TRUE(latest) << latest.error().message();
    EXPECT_EQ(latest->Version, 7);

    nginx.Put("/latest-version.yml", atCap + "\n");
    latest = updater::CheckForUpdates();
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().message(), tooLarge);
  }
}

TEST_F(CheckForUpdatesTest, RequestFailureNamesTheAddress) {
  // No server listening on the distribution port.
  auto latest = updater::CheckForUpdates();
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().message().starts_with(
      "Get \"" + Nginx::Url("/latest-version.yml") + "\": "))
      << latest.error().message();
}

// The times only: whether the document is older than the installed release,
// past its expiry or stamped in the future, at a given clock.
TEST(CheckReleaseTime, RefusesOlderExpiredAndFutureDocumentsOnly) {
  constexpr int64_t t = 1797429573;  // 2026-12-16T13:59:33Z
  auto doc = [](std::optional<int64_t> released,
                std::optional<int64_t> expires) {
    MinecraftClient v;
    v.Released = released;
    v.Expires = expires;
    return v;
  };
  const MinecraftClient installed = doc(t, {});
  constexpr int64_t day = 24 * 60 * 60;
  // Installed from an author whose clock ran 400 days ahead.
  const MinecraftClient future = doc(t + 400 * day, {});
  struct Case {
    const char* name;
    MinecraftClient latest;
    const MinecraftClient* installed;
    int64_t now;
    std::string error;  // "" when it passes
  } cases[] = {
      {"newer", doc(t + 1, {}), &installed, t + 5, ""},
      {"the installed one", doc(t, {}), &installed, t + 5, ""},
      {"older", doc(t - 1, {}), &installed, t + 5,
       "version document released 2026-12-16T13:59:32Z is older than the "
       "installed release (2026-12-16T13:59:33Z)"},
      {"nothing installed", doc(t - 1, {}), nullptr, t + 5, ""},
      {"installed without a time", doc(t - 1, {}), &kNoTime, t + 5, ""},
      {"unsigned: no time", doc({}, {}), &installed, t + 5, ""},
      {"expires now", doc(t, t + 5), &installed, t + 5, ""},
      {"expired", doc(t, t + 5), &installed, t + 6,
       "version document expired at 2026-12-16T13:59:38Z"},
      {"expired, nothing installed", doc(t, t + 5), nullptr, t + 6,
       "version document expired at 2026-12-16T13:59:38Z"},
      {"a day ahead of the clock", doc(t + day, {}), &installed, t, ""},
      {"further ahead", doc(t + day + 1, {}), &installed, t,
       "version document released 2026-12-17T13:59:34Z is later than this "
       "computer's clock (2026-12-16T13:59:33Z)"},
      {"far ahead, nothing installed", doc(t + 400 * day, {}), nullptr, t,
       "version document released 2028-01-20T13:59:33Z is later than this "
       "computer's clock (2026-12-16T13:59:33Z)"},
      {"after a future release", doc(t, {}), &future, t, ""},
      {"after one a day ahead", doc(t - 1, {}), &installed, t - day,
       "version document released 2026-12-16T13:59:32Z is older than the "
       "installed release (2026-12-16T13:59:33Z)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = updater::CheckReleaseTime(c.latest, c.installed, c.now);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

}  // namespace
