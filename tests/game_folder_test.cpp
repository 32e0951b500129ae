#include "updater/game_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "support/env.h"

namespace {

using testsupport::NativePath;
using testsupport::SetEnv;

TEST(GetMinecraftVersionsDir, JoinsAppDataWithThePackFolder) {
  struct {
    const char* appData;  // nullptr: unset
    const char* want;     // with "/" for the platform's separator
  } cases[] = {
      {"/home/player/.config",
       "/home/player/.config/.minecraft/versions/quelt"},
      {"/home/player/.config/",
       "/home/player/.config/.minecraft/versions/quelt"},
      {"", ".minecraft/versions/quelt"},
      {nullptr, ".minecraft/versions/quelt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appData ? c.appData : "(unset)");
    SetEnv("APPDATA", c.appData);
    auto dir = updater::GetMinecraftVersionsDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, NativePath(c.want));
  }
  SetEnv("APPDATA", nullptr);
}

}  // namespace
