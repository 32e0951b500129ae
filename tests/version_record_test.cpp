// MinecraftClient's YAML form in both directions, and the version record
// file on real folders.
#include "updater/version_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace updater {
namespace {

// Builds the expected value from the four fields that go into the record file. Sha256 and Size are
// not set here, so tests that care about those two check them by themselves.
MinecraftClient record(int64_t version, std::string forge, std::string url,
                       std::vector<std::string> files) {
  return {version, std::move(forge), std::move(url), std::move(files)};
}

// Each row decodes one document and compares the whole result. A want of {} is the zero record,
// expected for an empty or null document as well as for null fields. Texts stay as written even
// when they look like numbers or dates, and repeated paths are kept, since mods/a.jar listed twice
// comes back twice.
TEST(DecodeMinecraftClient, Records) {
  // The version rows spell one number in many notations: 0x0C is 12, 0o14 and 014 are 8 + 4 = 12,
  // 0b1100 is 8 + 4 = 12. Fractions are cut toward zero, so 12.9 gives 12 and -3.7 gives -3. 08
  // has a digit that octal lacks and is read as a float, giving 8, while 010 is octal and also
  // gives 8.
  struct Case {
    std::string name, text;
    MinecraftClient want;
  } cases[] = {
      {"block",
       "version: 12\nforge_version: 47.2.0\nurl_upgrade: update.zip\n"
       "files:\n  - mods/a.jar\n  - mods/a.jar\n",
       record(12, "47.2.0", "update.zip", {"mods/a.jar", "mods/a.jar"})},
      {"flow", "{version: 3, files: [a, b]}", record(3, "", "", {"a", "b"})},
      {"empty", "", {}},
      {"blank lines", "  \n\n \r\n", {}},
      {"marker only", "---", {}},
      {"null", "null", {}},
      {"tilde after marker", "--- ~\n", {}},
      {"unknown keys skipped", "version: 5\nextra: [1, 2]\n",
       record(5, "", "", {})},
      {"key case matters", "Version: 5\n", {}},
      {"later documents ignored", "version: 1\n---\nversion: 2\n",
       record(1, "", "", {})},
      {"crlf and bom", "\xef\xbb\xbfversion: 4\r\nfiles: [x]\r\n",
       record(4, "", "", {"x"})},
      {"hex", "version: 0x0C", record(12, "", "", {})},
      {"octal 0o", "version: 0o14", record(12, "", "", {})},
      {"octal 0", "version: 014", record(12, "", "", {})},
      {"binary", "version: 0b1100", record(12, "", "", {})},
      {"underscore", "version: 1_2", record(12, "", "", {})},
      {"plus", "version: +12", record(12, "", "", {})},
      {"float truncated", "version: 12.9", record(12, "", "", {})},
      {"negative float", "version: -3.7", record(-3, "", "", {})},
      {"exponent", "version: 1.2e1", record(12, "", "", {})},
      {"half", "version: .5", record(0, "", "", {})},
      {"08 is a float", "version: 08", record(8, "", "", {})},
      {"010 is octal", "version: 010", record(8, "", "", {})},
      {"int64 max", "version: 9223372036854775807",
       record(INT64_MAX, "", "", {})},
      {"int64 min", "version: -9223372036854775808",
       record(INT64_MIN, "", "", {})},
      {"explicit float tag", "version: !!float 7", record(7, "", "", {})},
      {"version null", "version: ~", {}},
      {"version empty", "version:", {}},
      {"texts as written",
       "forge_version: 0x1F\nurl_upgrade: 2024-04-18\nfiles: [1e3, true]",
       record(0, "0x1F", "2024-04-18", {"1e3", "true"})},
      {"quoted and block texts",
       "forge_version: \"a\\tb\"\nurl_upgrade: >\n  folded\n  text\nfiles:\n- "
       "|\n  lit\n- 'it''s'",
       record(0, "a\tb", "folded text\n", {"lit\n", "it's"})},
      {"binary text", "url_upgrade: !!binary aGk=", record(0, "", "hi", {})},
      {"null items left out", "files: [a, ~, b, null, '']",
       record(0, "", "", {"a", "b", ""})},
      {"files null", "files: ~", {}},
      {"files empty", "files:", {}},
      {"files flow empty", "files: []", {}},
      {"anchors", "a: &u http://x/u.zip\nurl_upgrade: *u\nfiles: [*u]",
       record(0, "", "http://x/u.zip", {"http://x/u.zip"})},
      {"merge, own keys win",
       "base: &b {version: 1, forge_version: f, files: [x]}\n<<: *b\nversion: "
       "2",
       record(2, "f", "", {"x"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeMinecraftClient(c.text);
    // ASSERT leaves the test at the first row that fails to decode, because *r below needs a
    // value. A mere mismatch uses EXPECT, so the later rows still run.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// The same document is built by hand in both byte orders, and the result must come back as UTF-8
// whichever order the byte order mark announces.
TEST(DecodeMinecraftClient, Utf16) {
  // The byte order marks: FF FE announces little-endian units, FE FF big-endian ones.
  std::string le = "\xff\xfe", be = "\xfe\xff";
  for (char c : std::string("version: 9\nfiles: [\xc3\xa9]")) {
    // Only ASCII and one two-byte character: é is U+00E9.
    if (c == '\xc3') continue;
    // The lead byte C3 was skipped above, so its second byte A9 stands for the whole character and
    // becomes E9, the low byte of U+00E9. ASCII characters keep their value. The high byte is zero
    // in both cases.
    char unit = c == '\xa9' ? '\xe9' : c;
    // Low byte first: 'v' becomes 76 00 here and 00 76 in the big-endian text. The zero bytes are
    // appended as single characters, so they count toward the string's length.
    le += unit, le += '\0';
    be += '\0', be += unit;
  }
  for (const std::string& text : {le, be}) {
    auto r = DecodeMinecraftClient(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, record(9, "", "", {"\xc3\xa9"}));
  }
}

// Messages are compared in full, so wording, line numbers and tags are part of the contract.
// Values of the wrong kind are gathered into one message under a common heading, while syntax,
// anchor, merge, base64 and depth errors stand alone after "yaml: ".
TEST(DecodeMinecraftClient, Errors) {
  // Heading of the gathered errors. Each problem goes on its own line indented by two spaces, so
  // rows with several problems repeat that indent between them.
  const std::string head = "yaml: unmarshal errors:\n  ";
  // Long values are shortened in the message: the 19 digits of 9223372036854775808 appear as their
  // first seven characters and three dots, while the ten characters of 2024-04-18 are shown whole.
  // One above the int64 range is still tagged !!int, but one below it is tagged !!float. The float
  // form of -2^63 is refused although the integer form is accepted.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"word", "version: twelve",
       head + "line 1: cannot unmarshal !!str `twelve` into int"},
      {"quoted digits", "\nversion: \"12\"",
       head + "line 2: cannot unmarshal !!str `12` into int"},
      {"above int64", "version: 9223372036854775808",
       head + "line 1: cannot unmarshal !!int `9223372...` into int"},
      {"float at 2^63", "version: 9223372036854775808.0",
       head + "line 1: cannot unmarshal !!float `9223372...` into int"},
      {"float at -2^63", "version: -9223372036854775808.0",
       head + "line 1: cannot unmarshal !!float `-922337...` into int"},
      {"below int64", "version: -9223372036854775809",
       head + "line 1: cannot unmarshal !!float `-922337...` into int"},
      {"nan", "version: .nan",
       head + "line 1: cannot unmarshal !!float `.nan` into int"},
      {"inf", "version: .inf",
       head + "line 1: cannot unmarshal !!float `.inf` into int"},
      {"minus inf", "version: -.inf",
       head + "line 1: cannot unmarshal !!float `-.inf` into int"},
      {"overflowing float is text", "version: 1e999",
       head + "line 1: cannot unmarshal !!str `1e999` into int"},
      {"bool", "version: true",
       head + "line 1: cannot unmarshal !!bool `true` into int"},
      {"timestamp", "version: 2024-04-18",
       head + "line 1: cannot unmarshal !!timestamp `2024-04-18` into int"},
      {"sequence", "version: [1]",
       head + "line 1: cannot unmarshal !!seq into int"},
      {"mapping", "version:\n  a: 1",
       head + "line 2: cannot unmarshal !!map into int"},
      {"custom tag", "version: !x 5",
       head + "line 1: cannot unmarshal !x `5` into int"},
      {"one path", "files: mods/a.jar",
       head + "line 1: cannot unmarshal !!str `mods/a.jar` into []string"},
      {"files mapping", "files: {a: b}",
       head + "line 1: cannot unmarshal !!map into []string"},
      {"text field list", "forge_version: [1]",
       head + "line 1: cannot unmarshal !!seq into string"},
      {"nested item", "files:\n- a\n- [b]\n- {c: d}",
       head + "line 3: cannot unmarshal !!seq into string\n  "
              "line 4: cannot unmarshal !!map into string"},
      {"key a collection", "[a]: 1",
       head + "line 1: cannot unmarshal !!seq into string"},
      {"scalar top", "hello",
       head + "line 1: cannot unmarshal !!str `hello` into "
              "helpers.MinecraftClient"},
      {"sequence top", "- a",
       head + "line 1: cannot unmarshal !!seq into helpers.MinecraftClient"},
      {"alias reports the anchor's line", "a: &x [1]\n\nversion: *x",
       head + "line 1: cannot unmarshal !!seq into int"},
      {"several problems", "version: x\nforge_version: [1]\nfiles: y",
       head + "line 1: cannot unmarshal !!str `x` into int\n  "
              "line 2: cannot unmarshal !!seq into string\n  "
              "line 3: cannot unmarshal !!str `y` into []string"},
      {"repeated key", "version: 1\nfiles: [a]\nversion: 2",
       head + "line 3: mapping key \"version\" already defined at line 1"},
      {"syntax", "version: 1\nfiles: [a\n",
       "yaml: line 1: did not find expected ',' or ']'"},
      {"syntax on line 1", "a: b: c",
       "yaml: mapping values are not allowed in this context"},
      {"bad token", "version: @",
       "yaml: found character that cannot start any token"},
      {"unknown anchor", "version: *v", "yaml: unknown anchor 'v' referenced"},
      {"tag mismatch stops", "version: x\nforge_version: !!int abc",
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"bad base64", "url_upgrade: !!binary ===",
       "yaml: !!binary value contains invalid base64 data"},
      {"bad merge", "<<: [a]",
       "yaml: map merge requires map or sequence of maps as the value"},
      {"self merge", "&a {<<: *a}", "yaml: anchor 'a' value contains itself"},
      {"too deep", "files: " + std::string(10000, '['),
       "yaml: exceeded max depth of 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeMinecraftClient(c.text);
    // r.error() may be read only when decoding failed, so a row that decodes by mistake ends the
    // test here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(DecodeMinecraftClient, RepeatedKeyAppliesNothing) {
  auto r = DecodeMinecraftClient("files: [a]\nversion: 1\nversion: 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "yaml: unmarshal errors:\n  line 3: mapping key \"version\" "
            "already defined at line 2");
}

// A version document may pin its archive; the keys are decoded like the
// others but never written to the version record.
TEST(DecodeMinecraftClient, ArchiveDigestAndSize) {
  auto r = DecodeMinecraftClient("version: 3\nsha256: ab12\nsize: 0x10\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Sha256, "ab12");
  // The size takes the same number notations as the version: 0x10 is 16.
  EXPECT_EQ(r->Size, 16);
  auto text = EncodeMinecraftClient(*r);
  ASSERT_TRUE(text);
  // The digest and size that were just decoded are absent from the text, so a record read back
  // from it cannot supply them.
  EXPECT_EQ(*text,
            "version: 3\nforge_version: \"\"\nurl_upgrade: \"\"\nfiles: []\n");

  // A null size and a key with no value both count as absent and are not errors.
  auto absent = DecodeMinecraftClient("size: ~\nsha256:\n");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Size);
  EXPECT_EQ(absent->Sha256, "");

  // Both bad fields are reported together, in document order, and the valid version after them
  // does not rescue the result.
  auto wrong = DecodeMinecraftClient("size: big\nsha256: [a]\nversion: 1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `big` "
            "into int\n  line 2: cannot unmarshal !!seq into string");
}

// Pins the bytes of the record: key order, four spaces before each path, [] for an empty list, and
// the quoting style. The text is then decoded again to show that the quoting loses nothing.
TEST(EncodeMinecraftClient, ExactText) {
  // Quotes depend on how the plain text would read. 47.2.0 is no number and stays bare, but 47.2,
  // yes and 1:20 could be taken for other kinds and get double quotes. Texts with YAML indicators
  // or a leading blank get single quotes. The byte FF is not valid UTF-8, so it is written as
  // base64 under !!binary.
  struct Case {
    std::string name;
    MinecraftClient v;
    std::string text;
  } cases[] = {
      {"full",
       record(12, "47.2.0", "update.zip",
              {"mods/old-mod-1.0.jar", "config/old.cfg"}),
       "version: 12\nforge_version: 47.2.0\nurl_upgrade: update.zip\nfiles:\n"
       "    - mods/old-mod-1.0.jar\n    - config/old.cfg\n"},
      {"zero-ish", record(-1, "47.2", "", {}),
       "version: -1\nforge_version: \"47.2\"\nurl_upgrade: \"\"\nfiles: []\n"},
      {"zero",
       {},
       "version: 0\nforge_version: \"\"\nurl_upgrade: \"\"\nfiles: []\n"},
      {"quoting",
       record(INT64_MIN, "yes", "a: b", {"1:20", "- x", "#x", " a", "\xff"}),
       "version: -9223372036854775808\nforge_version: \"yes\"\nurl_upgrade: "
       "'a: b'\n"
       "files:\n    - \"1:20\"\n    - '- x'\n    - '#x'\n    - ' a'\n    - "
       "!!binary /w==\n"},
  };
  // The lengths guard the expected texts themselves against a slip in editing. For the second row
  // the four lines add up to 12 + 22 + 16 + 10 = 60 bytes.
  EXPECT_EQ(cases[0].text.size(), 113u);
  EXPECT_EQ(cases[1].text.size(), 60u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = EncodeMinecraftClient(c.v);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
    auto back = DecodeMinecraftClient(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.v);
  }
}

// Texts built from pieces that each trip a quoting rule: indicators, blanks
// at either end, words that read as other kinds, line breaks, tabs,
// unprintable characters and broken UTF-8.
TEST(EncodeMinecraftClient, EveryTextReadsBack) {
  // The zero byte needs the count constructor, since a literal "\0" would convert to an empty
  // string. The last piece is 181 characters long, to catch trouble with long lines.
  const std::vector<std::string> pieces = {
      "",
      " ",
      "  ",
      "\t",
      "\n",
      "\r",
      "\r\n",
      "#",
      " #",
      ":",
      ": ",
      "-",
      "- ",
      "?",
      "? ",
      "'",
      "\"",
      "\\",
      "[",
      "]",
      "{",
      "}",
      ",",
      "&",
      "*",
      "!",
      "|",
      ">",
      "%",
      "@",
      "`",
      "~",
      "---",
      "...",
      "<<",
      "yes",
      "No",
      "on",
      "OFF",
      "y",
      "N",
      "true",
      "null",
      "Null",
      "1",
      "0",
      "-1",
      "+1",
      "0x1F",
      "0o7",
      "0b1",
      "08",
      "1_0",
      "1e3",
      ".5",
      "1.",
      ".inf",
      "-.Inf",
      ".nan",
      "1:20",
      "-1:2:3.5",
      "2024-04-18",
      "2024-4-8 1:2:3",
      "a",
      "b c",
      "mods/x.jar",
      "é",
      "\u00a0",
      "\u0085",
      "\u2028",
      "\u2029",
      "\ufeff",
      "😀",
      std::string(1, '\0'),
      "\x01",
      "\x1b",
      "\x7f",
      "\xc2\x80",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xe0\x80\x80",
      std::string(90, 'w') + " " + std::string(90, 'w')};
  // The fixed seed repeats the same texts from run to run with the same build, so a failure can be
  // reproduced.
  std::mt19937 rng(20240418);
  // Both bounds are inclusive, hence size() - 1.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 4);
  // The first rounds return each piece alone, in order, so none depends on chance. Later rounds
  // join one to four random pieces. Those calls advance rng, so the same round number gives a new
  // text each time it is asked for.
  auto text = [&](int round) {
    if (round < static_cast<int>(pieces.size()))
      return pieces[static_cast<size_t>(round)];
    std::string s;
    for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
  };
  for (int round = 0; round < 5000; ++round) {
    // Overlapping arguments walk each early piece through the fields: piece 10 is the second path
    // in round 7, the first path in round 8, the url in round 9 and the forge version in round 10.
    // The versions run from -2500 to 2499 and so cover both signs.
    MinecraftClient v = record(round - 2500, text(round), text(round + 1),
                               {text(round + 2), text(round + 3)});
    auto encoded = EncodeMinecraftClient(v);
    ASSERT_TRUE(encoded);
    auto back = DecodeMinecraftClient(*encoded);
    // Stops at the first failure and prints the encoded text, which is what is needed to see which
    // quoting rule went wrong.
    ASSERT_TRUE(back) << *encoded << "\n" << back.error().message();
    ASSERT_EQ(*back, v) << *encoded;
  }
}

// Each test gets its own fixture and so its own temporary folder, with no record in it at the
// start.
class VersionRecord : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Error messages are compared with this text, so it must match, character for character, the
  // path that the functions under test build from the folder.
  std::string path() const { return dir / ".version.yml"; }
};

TEST_F(VersionRecord, WriteThenRead) {
  MinecraftClient v = record(12, "47.2", "https://h/u.zip", {"a", "yes"});
  ASSERT_TRUE(SetCurrentVersion(dir.path(), v));
  EXPECT_EQ(
      testsupport::ReadFile(path()),
      "version: 12\nforge_version: \"47.2\"\nurl_upgrade: https://h/u.zip\n"
      "files:\n    - a\n    - \"yes\"\n");
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The record must have the mode of an ordinarily created file, not the tighter one of a private
  // temporary file. With a mask of 022 this is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  auto back = GetCurrentVerison(dir.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);

  // A shorter record replaces a longer one whole.
  ASSERT_TRUE(SetCurrentVersion(dir.path(), record(3, "", "", {})));
  // Comparing the whole file shows that no tail of the longer record is left behind.
  EXPECT_EQ(testsupport::ReadFile(path()),
            "version: 3\nforge_version: \"\"\nurl_upgrade: \"\"\nfiles: []\n");
}

TEST_F(VersionRecord, MissingRecordIsAnOpenErrorAndCreatesNothing) {
  auto r = GetCurrentVerison(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "open " + path() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(VersionRecord, EmptyOrNullRecordIsTheZeroRecord) {
  // These files exist but hold no mapping. Unlike a missing record, they are read successfully.
  for (std::string text : {"", "---\n", "null\n"}) {
    SCOPED_TRACE(text);
    testsupport::WriteFile(path(), text);
    auto r = GetCurrentVerison(dir.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, MinecraftClient{});
  }
}

TEST_F(VersionRecord, UndecodableRecordGivesTheDecodingError) {
  testsupport::WriteFile(path(), "version: twelve\n");
  auto r = GetCurrentVerison(dir.path());
  ASSERT_FALSE(r);
  // The decoder's message comes through unchanged, without the file's path in front.
  EXPECT_EQ(r.error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
            "`twelve` into int");
}

TEST_F(VersionRecord, MissingFolderIsNotCreated) {
  std::string missing = dir / "no-such-folder";
  auto set = SetCurrentVersion(missing, record(1, "", "", {}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "open " + missing + "/.version.yml: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing));

  auto get = GetCurrentVerison(missing);
  ASSERT_FALSE(get);
  // Reading and writing fail at the same step on the same path, so the two messages must be
  // identical.
  EXPECT_EQ(get.error().message(), set.error().message());
}

// Tests run as root, where file modes do not stop a write: a folder standing
// where the record belongs makes it unopenable for writing and unreadable.
TEST_F(VersionRecord, FolderInPlaceOfTheRecord) {
  std::filesystem::create_directory(path());
  auto set = SetCurrentVersion(dir.path(), record(1, "", "", {}));
  ASSERT_FALSE(set);
  // This wording starts in lower case, unlike the system's own "Is a directory", so it is not
  // simply the system's text for the error.
  EXPECT_EQ(set.error().message(), "open " + path() + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(path()));

  auto get = GetCurrentVerison(dir.path());
  ASSERT_FALSE(get);
  // On Linux a folder can be opened for reading and fails only when read, which is why the message
  // says "read" where the write above says "open".
  EXPECT_EQ(get.error().message(), "read " + path() + ": is a directory");
}

TEST_F(VersionRecord, ReadOnlyRecordIsNotChanged) {
  testsupport::WriteFile(path(), "version: 1\n");
  // Replacing a file by name needs write access to its folder, not to the file. For a user who
  // owns both, this therefore checks that the record's own mode is respected too.
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read);
  // File modes do not stop root: make the attempt as an ordinary user.
  const bool asNobody = ::geteuid() == 0 && ::seteuid(65534) == 0;
  auto set = SetCurrentVersion(dir.path(), record(2, "", "", {}));
  // The identity is restored before any check on the result, because a failed ASSERT would return
  // and leave the rest of the process running as the ordinary user. Only the effective id was
  // changed, so root can be taken back.
  if (asNobody) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "open " + path() + ": Permission denied");
  EXPECT_EQ(testsupport::ReadFile(path()), "version: 1\n");
}

// The record is replaced whole: a link planted at its name is replaced, not
// written through, and no new file stays beside it.
TEST_F(VersionRecord, LinkAtTheRecordIsReplacedNotFollowed) {
  // Writes to /dev/full fail for lack of space, so following the link would make the call below
  // fail instead of passing unnoticed.
  std::filesystem::create_symlink("/dev/full", path());
  MinecraftClient v = record(1, "", "", {});
  ASSERT_TRUE(SetCurrentVersion(dir.path(), v));
  EXPECT_FALSE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(testsupport::ReadFile(path()), *EncodeMinecraftClient(v));
  // The name the new record has before it takes the place of the old one.
  EXPECT_FALSE(std::filesystem::exists(path() + ".new"));
}

TEST_F(VersionRecord, PathIsFolderTextPlusSuffix) {
  // A folder text ending in a backslash keeps it: "<folder>\/.version.yml".
  std::string folder = dir / "game\\";
  // On POSIX systems a backslash is an ordinary character in a name, so this makes a folder whose
  // name really ends in one.
  std::filesystem::create_directory(folder);
  MinecraftClient v = record(7, "f", "u", {"x"});
  ASSERT_TRUE(SetCurrentVersion(folder, v));
  EXPECT_TRUE(std::filesystem::exists(dir / "game\\/.version.yml"));
  auto back = GetCurrentVerison(folder);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);

  // Not cleaned either: "a/./b/" gives "a/./b//.version.yml".
  std::string dotted = dir.path() + "/./";
  ASSERT_TRUE(SetCurrentVersion(dotted, v));
  // Read through the plain folder: the system resolves the extra dot and slashes to the same file,
  // although the text of the path differs.
  auto viaDots = GetCurrentVerison(dir.path());
  ASSERT_TRUE(viaDots);
  EXPECT_EQ(*viaDots, v);
  // A folder that does not exist brings the path into the error message, where the kept backslash
  // and the added slash can be seen.
  auto missing = GetCurrentVerison(dir / "nope\\");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "open " + dir.path() + "/nope\\/.version.yml: No such file or directory");
}

}  // namespace
}  // namespace updater
