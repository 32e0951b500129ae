// Windows-only behaviour of the platform layer: system error texts and
// codes, read-only files, backslash and long paths, UTF-8 names.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/account.h"
#include "platform/fs.h"
#include "platform/win32.h"
#include "support/tempdir.h"
#include "updater/game_folder.h"

namespace {

namespace fs = platform::fs;
using testsupport::TempDir;

using platform::win32::SystemError;
using platform::win32::SystemText;

// The temporary folder in the backslash form players' paths have.
std::string nativeDir(const TempDir& dir) {
  return std::filesystem::path(dir.path()).make_preferred().string();
}

bool hasAttribute(const std::string& path, DWORD attribute) {
  DWORD attrs = ::GetFileAttributesW(platform::win32::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & attribute) != 0;
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void makeReadOnly(const std::string& path) {
  ASSERT_TRUE(::SetFileAttributesW(platform::win32::Widen(path).c_str(),
                                   FILE_ATTRIBUTE_READONLY));
}

TEST(FsWindows, ErrorsCarrySystemTextAndCode) {
  TempDir dir;
  const std::string root = nativeDir(dir);
  testsupport::WriteFile(root + "\\file", "x");
  testsupport::WriteFile(root + "\\full\\inner", "x");
  std::filesystem::create_directory(root + "\\empty");

  // The expected text is "<op> <path>: " and then the system's message for
  // the expected code (Windows and Wine word their messages differently).
  struct Case {
    const char* name;
    base::Error error;
    std::string prefix;
    int code;
    bool notFound;
    const char* reason = nullptr;  // in place of the system's message
  };
  const Case cases[] = {
      {"open missing file", fs::OpenRead(root + "\\missing").error(),
       "open " + root + "\\missing: ", 2, true},
      {"open below missing folder", fs::OpenRead(root + "\\no\\such").error(),
       "open " + root + "\\no\\such: ", 3, true},
      {"open forward slashes", fs::OpenRead(dir.path() + "/no/such").error(),
       "open " + dir.path() + "/no/such: ", 3, true},
      {"create below missing folder",
       fs::CreateTruncate(root + "\\no\\new", 0666).error(),
       "open " + root + "\\no\\new: ", 3, true},
      {"create on folder", fs::CreateTruncate(root + "\\empty", 0666).error(),
       "open " + root + "\\empty: ", ERROR_ACCESS_DENIED, false,
       "is a directory"},
      {"remove missing", fs::Remove(root + "\\missing").error(),
       "remove " + root + "\\missing: ", 2, true},
      {"remove below missing folder", fs::Remove(root + "\\no\\such").error(),
       "remove " + root + "\\no\\such: ", 3, true},
      {"remove folder with content", fs::Remove(root + "\\full").error(),
       "remove " + root + "\\full: ", 145, false},
      {"mkdir through a file",
       fs::MkdirAll(root + "\\file\\a\\b", 0777).error(),
       "mkdir " + root + "\\file: ", 3, true},
      {"mkdir on a file", fs::MkdirAll(root + "\\file", 0777).error(),
       "mkdir " + root + "\\file: ", 3, true},
      {"embedded NUL", fs::Remove(std::string("a\0b", 3)).error(),
       std::string("remove a\0b: ", 12), ERROR_INVALID_NAME, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(),
              c.prefix + (c.reason ? c.reason : SystemText(c.code)));
    EXPECT_EQ(c.error.systemCode(), c.code);
    EXPECT_EQ(fs::IsNotFound(c.error), c.notFound);
  }
  EXPECT_TRUE(std::filesystem::exists(root + "\\full\\inner"));
  EXPECT_FALSE(std::filesystem::exists(root + "\\no"));
}

TEST(FsWindows, NotFoundCodesAreFileNotFoundPathNotFoundAndNetworkPath) {
  for (int code : {2, 3, 53}) {
    EXPECT_TRUE(fs::IsNotFound(SystemError("open", "x", code))) << code;
  }
  for (int code : {0, 5, 32, 123, 145, 267}) {
    EXPECT_FALSE(fs::IsNotFound(SystemError("open", "x", code))) << code;
  }
}

TEST(FsWindows, SystemTextIsTheSystemsMessageWithoutLineBreak) {
  // Windows' own wording first, Wine's second.
  const struct {
    unsigned long code;
    std::vector<std::string> texts;
  } cases[] = {
      {2, {"The system cannot find the file specified.", "File not found."}},
      {3, {"The system cannot find the path specified.", "Path not found."}},
      {145, {"The directory is not empty.", "Directory is not empty."}},
      {0x2000ABCD, {"winapi error #536914893"}},  // no message: the code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string text = SystemText(c.code);
    EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), text), c.texts.end())
        << text;
  }
}

TEST(FsWindows, RemoveTakesReadOnlyFilesAndEmptyFolders) {
  TempDir dir;
  const std::string root = nativeDir(dir);
  const std::string readOnly = root + "\\read-only.jar";
  testsupport::WriteFile(readOnly, "x");
  makeReadOnly(readOnly);
  std::filesystem::create_directories(root + "\\mods\\empty");

  EXPECT_TRUE(fs::Remove(readOnly));
  EXPECT_FALSE(std::filesystem::exists(readOnly));
  EXPECT_TRUE(fs::Remove(dir.path() + "/mods/empty"));  // slashes work too
  EXPECT_FALSE(std::filesystem::exists(root + "\\mods\\empty"));
}

TEST(FsWindows, ReadOnlyFileThatCannotGoKeepsItsMark) {
  TempDir dir;
  const std::string path = nativeDir(dir) + "\\busy.jar";
  testsupport::WriteFile(path, "x");
  makeReadOnly(path);
  // Another handle without delete sharing blocks the removal.
  HANDLE other =
      ::CreateFileW(platform::win32::Widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  base::Status removed = fs::Remove(path);
  ::CloseHandle(other);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "remove " + path + ": " + SystemText(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(hasAttribute(path, FILE_ATTRIBUTE_READONLY));
}

TEST(FsWindows, CreateTruncateMarksReadOnlyOnlyWithoutOwnerWrite) {
  TempDir dir;
  const std::string root = nativeDir(dir);
  const struct {
    unsigned permissions;
    bool readOnly;
  } cases[] = {{0666, false}, {0600, false}, {0200, false},
               {0444, true},  {0400, true},  {0066, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions);
    const std::string path = root + "\\f" + std::to_string(c.permissions);
    auto file = fs::CreateTruncate(path, c.permissions);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->WriteAll("data"));
    file->Close();
    EXPECT_EQ(hasAttribute(path, FILE_ATTRIBUTE_READONLY), c.readOnly);
    EXPECT_EQ(testsupport::ReadFile(path), "data");
  }
}

TEST(FsWindows, ReadOnlyFileIsNotReplaced) {
  if (underWine()) {
    GTEST_SKIP() << "Wine maps read-only to Unix permissions, which root "
                    "overrides";
  }
  TempDir dir;
  const std::string path = nativeDir(dir) + "\\kept.cfg";
  testsupport::WriteFile(path, "data");
  makeReadOnly(path);
  auto again = fs::CreateTruncate(path, 0666);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "open " + path + ": " + SystemText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(testsupport::ReadFile(path), "data");
}

TEST(FsWindows, Utf8NamesAndLongPaths) {
  TempDir dir;
  const std::string root = nativeDir(dir);
  // Well past MAX_PATH (260), in folders with non-ASCII names.
  std::string deep = root;
  while (deep.size() < 400)
    deep +=
        "\\Gr\xC3\xBC\xC3\x9F"
        "e-\xD0\xBC\xD0\xBE\xD0\xB4";
  const std::string file = deep + "\\\xE6\x97\xA5\xE6\x9C\xAC.cfg";

  ASSERT_TRUE(fs::MkdirAll(deep, 0777));
  auto out = fs::CreateTruncate(file, 0666);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->WriteAll("\xC3\xA9t\xC3\xA9"));
  out->Close();
  auto read = fs::ReadFile(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(file)));

  // Errors give the path back as given, in UTF-8.
  auto missing = fs::OpenRead(deep + "\\\xC3\xA9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + deep + "\\\xC3\xA9: " + SystemText(2));

  EXPECT_TRUE(fs::Remove(file));
  EXPECT_TRUE(fs::Remove(deep));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(deep)));
}

TEST(FsWindows, ReadAtAndSize) {
  TempDir dir;
  const std::string path = nativeDir(dir) + "\\data";
  testsupport::WriteFile(path, "0123456789");
  auto file = fs::OpenRead(path);
  ASSERT_TRUE(file);
  auto size = file->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10u);
  char buffer[8];
  auto n = file->ReadAt(buffer, 4, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "3456");
  n = file->ReadAt(buffer, 8, 7);  // short at the end
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "789");
  n = file->ReadAt(buffer, 8, 20);  // past the end
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(FsWindows, ReadingAFolderFails) {
  TempDir dir;
  const std::string root = nativeDir(dir);
  auto read = fs::ReadFile(root);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "read " + root + ": " + SystemText(ERROR_INVALID_FUNCTION));
}

TEST(AccountWindows, UserLookupAndUtf8Environment) {
  EXPECT_TRUE(platform::account::LookupCurrentUser());
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QUELT_TEST_VAR",
                                        L"C:\\Users\\J\u00FCrgen\\AppData"));
  EXPECT_EQ(platform::account::Getenv("QUELT_TEST_VAR"),
            "C:\\Users\\J\xC3\xBCrgen\\AppData");
  std::wstring longValue(1000, L'x');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QUELT_TEST_VAR", longValue.c_str()));
  EXPECT_EQ(platform::account::Getenv("QUELT_TEST_VAR"),
            std::string(1000, 'x'));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QUELT_TEST_VAR", nullptr));
  EXPECT_EQ(platform::account::Getenv("QUELT_TEST_VAR"), "");
}

// The default game folder in Windows' own form, from a UTF-16 environment.
TEST(OspathWindows, DefaultFolderJoinsAppDataWithBackslashes) {
  const struct {
    const wchar_t* appData;  // nullptr: unset
    const char* want;
  } cases[] = {
      {L"C:\\Users\\player\\AppData\\Roaming",
       "C:\\Users\\player\\AppData\\Roaming\\.minecraft\\versions\\quelt"},
      {L"C:\\Users\\player\\AppData\\Roaming\\",
       "C:\\Users\\player\\AppData\\Roaming\\.minecraft\\versions\\quelt"},
      {L"C:/Users/J\u00FCrgen/AppData/Roaming",
       "C:\\Users\\J\xC3\xBCrgen\\AppData\\Roaming\\."
       "minecraft\\versions\\quelt"},
      {L"", ".minecraft\\versions\\quelt"},
      {nullptr, ".minecraft\\versions\\quelt"},
  };
  std::wstring saved(32767, L'\0');
  DWORD savedLength = ::GetEnvironmentVariableW(
      L"APPDATA", saved.data(), static_cast<DWORD>(saved.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", c.appData));
    auto dir = updater::GetMinecraftVersionsDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
  }
  ::SetEnvironmentVariableW(L"APPDATA", savedLength ? saved.c_str() : nullptr);
}

}  // namespace
