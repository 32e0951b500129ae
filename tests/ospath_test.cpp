#include "helpers/ospath.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(GetMinecraftVersionsDir, JoinsAppDataWithThePackFolder) {
  struct {
    const char* appData;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"/home/player/.config", "/home/player/.config/.minecraft/versions/quelt"},
      {"/home/player/.config/", "/home/player/.config/.minecraft/versions/quelt"},
      {"", ".minecraft/versions/quelt"},
      {nullptr, ".minecraft/versions/quelt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appData ? c.appData : "(unset)");
    if (c.appData) {
      ::setenv("APPDATA", c.appData, 1);
    } else {
      ::unsetenv("APPDATA");
    }
    auto dir = helpers::GetMinecraftVersionsDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
  }
  ::unsetenv("APPDATA");
}

}  // namespace
