#include "base/path.h"

#include <gtest/gtest.h>

namespace {

using base::path::Flavor;

struct CleanCase {
  const char* in;
  const char* posix;
  const char* windows;
};

TEST(PathClean, BothFlavors) {
  const CleanCase cases[] = {
      {"", ".", "."},
      {"a/b/", "a/b", "a\\b"},
      {"a//b", "a/b", "a\\b"},
      {"./a/./b/.", "a/b", "a\\b"},
      {"a/../b", "b", "b"},
      {"a/../..", "..", ".."},
      {"../../a", "../../a", "..\\..\\a"},
      {"/../a", "/a", "\\a"},
      {"/", "/", "\\"},
      {"a\\b\\..\\c", "a\\b\\..\\c", "a\\c"},
      {"C:\\x\\..\\y", "C:\\x\\..\\y", "C:\\y"},
      {"C:", "C:", "C:."},
      {"C:/a//b/", "C:/a/b", "C:\\a\\b"},
      {"\\\\srv\\share\\a\\..", "\\\\srv\\share\\a\\..", "\\\\srv\\share\\"},
      {"ab:c", "ab:c", ".\\ab:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::path::Clean(Flavor::kPosix, c.in), c.posix);
    EXPECT_EQ(base::path::Clean(Flavor::kWindows, c.in), c.windows);
  }
}

TEST(PathJoin, WindowsRules) {
  struct {
    std::initializer_list<std::string_view> elems;
    const char* want;
  } cases[] = {
      {{"C:\\Users\\player\\AppData\\Roaming", ".minecraft", "versions",
        "quelt"},
       "C:\\Users\\player\\AppData\\Roaming\\.minecraft\\versions\\quelt"},
      {{"C:\\Users\\player\\AppData\\Roaming\\", ".minecraft", "versions",
        "quelt"},
       "C:\\Users\\player\\AppData\\Roaming\\.minecraft\\versions\\quelt"},
      {{"", ".minecraft", "versions", "quelt"}, ".minecraft\\versions\\quelt"},
      {{"C:", "a"}, "C:a"},
      {{"D:\\Games\\Pack", "mods/../config/a.cfg"},
       "D:\\Games\\Pack\\config\\a.cfg"},
      {{"", "mods/a.jar"}, "mods\\a.jar"},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::path::Join(Flavor::kWindows, c.elems), c.want);
  }
}

TEST(PathJoin, PosixRules) {
  EXPECT_EQ(
      base::path::Join(Flavor::kPosix, {"/home/p/", ".minecraft", "versions"}),
      "/home/p/.minecraft/versions");
  EXPECT_EQ(base::path::Join(Flavor::kPosix, {"", "a", "", "b"}), "a/b");
  EXPECT_EQ(base::path::Join(Flavor::kPosix, {"game", "a/../../x"}), "x");
}

TEST(PathDir, BothFlavors) {
  EXPECT_EQ(base::path::Dir(Flavor::kPosix, "game/mods/a.jar"), "game/mods");
  EXPECT_EQ(base::path::Dir(Flavor::kPosix, "a.jar"), ".");
  EXPECT_EQ(base::path::Dir(Flavor::kPosix, "/a.jar"), "/");
  EXPECT_EQ(base::path::Dir(Flavor::kWindows, "C:\\game\\a.jar"), "C:\\game");
  EXPECT_EQ(base::path::Dir(Flavor::kWindows, "C:a.jar"), "C:.");
  EXPECT_EQ(base::path::Dir(Flavor::kWindows, "game/mods/a.jar"), "game\\mods");
}

}  // namespace
