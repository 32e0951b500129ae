// The release format on its own: release times, the version document's
// text, the signature line, the entry-name rule and the case rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "release/case_rule.h"
#include "release/document.h"
#include "release/entry_names.h"
#include "release/own_names.h"
#include "release/signature.h"
#include "release/time.h"

namespace release {
namespace {

TEST(ReleaseTime, ParsesRfc3339AndWritesUtcSeconds) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T13:59:33Z", 1797429573},
      {"2026-12-16t13:59:33z", 1797429573},
      {"2026-12-16T15:59:33+02:00", 1797429573},
      {"2026-12-16T13:59:33.999Z", 1797429573},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no leap day
      {"2026-12-16 13:59:33Z", std::nullopt},
      {"2026-12-16T13:59:33", std::nullopt},  // no zone
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T13:59:33Z ", std::nullopt},
      {"0000-01-01T00:00:00+00:01", std::nullopt},  // before year 0
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTime(c.text), c.seconds);
    if (c.seconds) {
      EXPECT_EQ(ParseTime(FormatTime(*c.seconds)), c.seconds);
    }
  }
  EXPECT_EQ(FormatTime(1797429573), "2026-12-16T13:59:33Z");
  EXPECT_EQ(FormatTime(-1), "1969-12-31T23:59:59Z");
}

MinecraftClient fullDocument() {
  MinecraftClient v;
  v.Version = 3;
  v.ForgeVersion = "47.2.0";
  v.UrlUpgrade = "https://h/p.zip";
  v.Files = {"mods/old.jar", "shaderpacks"};
  v.FilesInGameFolder = true;
  v.Sha256 = std::string(64, 'a');
  v.Size = 1234;
  v.Released = 1797429573;
  v.Expires = 1797429573 + 86400;
  v.DirectoryOffset = 1000;
  v.DirectorySize = 234;
  v.DirectorySha256 = std::string(64, 'b');
  return v;
}

TEST(VersionDocument, ExactTextAndRoundTrip) {
  const MinecraftClient v = fullDocument();
  auto text = EncodeVersionDocument(v);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "version: 3\nforge_version: 47.2.0\nurl_upgrade: https://h/p.zip\n"
            "files:\n    - mods/old.jar\n    - shaderpacks\n"
            "files_relative_to: game_folder\n"
            "sha256: " +
                std::string(64, 'a') +
                "\nsize: 1234\nreleased: 2026-12-16T13:59:33Z\n"
                "expires: 2026-12-17T13:59:33Z\ndirectory_offset: 1000\n"
                "directory_size: 234\ndirectory_sha256: " +
                std::string(64, 'b') + "\n");
  auto back = DecodeMinecraftClient(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);

  // The record keeps the four keys and released, nothing else.
  auto record = EncodeMinecraftClient(v);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record,
            "version: 3\nforge_version: 47.2.0\nurl_upgrade: https://h/p.zip\n"
            "files:\n    - mods/old.jar\n    - shaderpacks\n"
            "released: 2026-12-16T13:59:33Z\n");
  EXPECT_EQ(*DecodeMinecraftClient(*record), RecordFields(v));

  MinecraftClient noDigest = v;
  noDigest.Sha256.clear();
  EXPECT_FALSE(EncodeVersionDocument(noDigest));
}

TEST(VersionDocument, NewKeysDecodeOrFailClearly) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when it decodes
  } cases[] = {
      {"game folder", "files_relative_to: game_folder\n", ""},
      {"no key", "version: 1\n", ""},
      {"other folder", "files_relative_to: working_directory\n",
       "yaml: line 1: files_relative_to \"working_directory\" is not "
       "game_folder"},
      {"released with offset", "released: 2026-12-16T15:59:33+02:00\n", ""},
      {"released not a time", "version: 1\nreleased: yesterday\n",
       "yaml: line 2: released \"yesterday\" is not an RFC 3339 time"},
      {"expires a date only", "expires: 2026-12-16\n",
       "yaml: line 1: expires \"2026-12-16\" is not an RFC 3339 time"},
      {"directory size a text", "directory_size: big\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `big` into "
       "int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = DecodeMinecraftClient(c.text);
    EXPECT_EQ(v ? "" : v.error().message(), c.error);
  }
  EXPECT_TRUE(DecodeMinecraftClient("files_relative_to: game_folder")
                  ->FilesInGameFolder);
  EXPECT_EQ(
      DecodeMinecraftClient("released: 2026-12-16T15:59:33+02:00")->Released,
      1797429573);
}

class SignatureLine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = crypto::GenerateKeyPair();
    ASSERT_TRUE(pair);
    key = *pair;
  }
  crypto::KeyPair key;
};

TEST_F(SignatureLine, OnlyAnIntactLastLineVerifies) {
  const std::string body = "version: 3\nsize: 10\n";
  const std::string text = SignDocument(body, key.secretKey);
  ASSERT_TRUE(text.starts_with(body + "# quelt-signature: "));
  ASSERT_TRUE(text.ends_with("==\n"));
  auto good = CheckSignedDocument(text, {key.publicKey}, "u");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, body);
  EXPECT_EQ(SignDocument("version: 3", key.secretKey),
            SignDocument("version: 3\n", key.secretKey));

  std::string changedByte = text;
  changedByte[9] = '4';
  std::string changedSignature = text;
  changedSignature[text.size() - 5] ^= 1;
  const std::string line = text.substr(body.size());
  const std::string cases[] = {
      body,                                           // no signature line
      text + "version: 4\n",                          // a line after it
      text + "\n",                                    // an empty line after it
      text.substr(0, text.size() - 1),                // no final line feed
      changedByte,                                    // signed text changed
      changedSignature,                               // signature changed
      body + "#quelt-signature: " + line.substr(19),  // another prefix
      line + body,                                    // the line first
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    auto st = CheckSignedDocument(c, {key.publicKey}, "https://h/doc.yml");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "version document \"https://h/doc.yml\" is not signed by a "
              "trusted key");
  }
  auto other = crypto::GenerateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_FALSE(CheckSignedDocument(text, {other->publicKey}, "u"));
  EXPECT_TRUE(
      CheckSignedDocument(text, {other->publicKey, key.publicKey}, "u"));
  // The comment is YAML's: an unsigned reader decodes the same record.
  EXPECT_EQ(*DecodeMinecraftClient(text), *DecodeMinecraftClient(body));
}

TEST(EntryNameRule, RefusesWhatAnyPlayersUpdaterCannotInstall) {
  struct Case {
    std::string name;
    std::string why;  // "" when fine
  } cases[] = {
      {"mods/sodium-0.5.jar", ""},
      {"config/café.toml", ""},
      {"mods/con/x.jar",
       "names a Windows device (\"con\"), which is no file in "
       "any folder"},
      {"config/aux.cfg",
       "names a Windows device (\"aux.cfg\"), which is no "
       "file in any folder"},
      {"CON",
       "names a Windows device (\"CON\"), which is no file in any folder"},
      {"nul.cfg",
       "names a Windows device (\"nul.cfg\"), which is no file in "
       "any folder"},
      {"COM1.log",
       "names a Windows device (\"COM1.log\"), which is no file in "
       "any folder"},
      {"lpt\xc2\xb9.txt",
       "names a Windows device (\"lpt\xc2\xb9.txt\"), which "
       "is no file in any folder"},
      {"console.log", ""},
      {"com10.txt", ""},
      {"a:b.txt", "holds \":\", which Windows does not allow in a name"},
      {"what?.txt", "holds \"?\", which Windows does not allow in a name"},
      {"a|b", "holds \"|\", which Windows does not allow in a name"},
      {"x<y", "holds \"<\", which Windows does not allow in a name"},
      {"star*.jar", "holds \"*\", which Windows does not allow in a name"},
      {"q\"uote", "holds \"\"\", which Windows does not allow in a name"},
      {"tab\there", "holds a control character, which Windows does not allow"},
      {"mods./a.jar",
       "has an element ending in a dot or space (\"mods.\"), "
       "which Windows drops"},
      {"a.jar ",
       "has an element ending in a dot or space (\"a.jar \"), which "
       "Windows drops"},
      {"mods\\a.jar",
       "holds \"\\\", which the updater reads as a folder separator"},
      {"/etc/passwd", "is absolute"},
      {"../../Documents/thesis.odt", "has an empty, \".\" or \"..\" element"},
      {"a//b", "has an empty, \".\" or \"..\" element"},
      {"", "is empty"},
      {"bad\xff", "is not UTF-8"},
      {".version.yml", "is the version record's name"},
      {".Version.YML/x", "is the version record's name"},
      {".minecraft_update.staging/a", "is one of the updater's own names"},
      {".MINECRAFT_UPDATE.LOCK", "is one of the updater's own names"},
      {std::string(256, 'a'), "has an element longer than 255 characters"},
      {std::string(255, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryNameProblem(c.name), c.why);
  }
  std::string deep;
  while (deep.size() <= kMaxNameUnits) deep += std::string(200, 'd') + "/";
  deep += "f";
  EXPECT_EQ(EntryNameProblem(deep),
            "is longer than the Windows updater can write (32000 characters)");
}

TEST(EntryNameRule, NamesThatDifferOnlyInCaseCollide) {
  EntryNames names;
  EXPECT_EQ(names.Add("mods"), "");
  EXPECT_EQ(names.Add("mods/Sodium-Extra.jar"), "");
  EXPECT_EQ(names.Add("mods"), "");  // the same path again
  EXPECT_EQ(names.Add("mods/sodium-extra.jar"),
            "differs only in letter case from \"mods/Sodium-Extra.jar\"");
  EXPECT_EQ(names.Add("Mods/other.jar"),
            "differs only in letter case from \"mods\"");
  EXPECT_EQ(names.Add("config/Ärger.txt"), "");
  EXPECT_EQ(names.Add("config/ärger.txt"),
            "differs only in letter case from \"config/Ärger.txt\"");
  EXPECT_EQ(names.Add("config/Привет"), "");
  EXPECT_EQ(names.Add("config/привет"),
            "differs only in letter case from \"config/Привет\"");
  EXPECT_EQ(names.Add("config/CON"),
            "names a Windows device (\"CON\"), which is no file in any folder");
}

// One pair from each script whose letters Windows folds, and pairs that
// must stay apart: letters that are neighbours in their block but no case
// pair, a character beyond the Basic Multilingual Plane (NTFS folds one
// UTF-16 unit at a time), and case mappings that are not one-to-one.
TEST(CaseRule, SameNameExactlyWhenSimpleUpperCasesMatch) {
  struct Case {
    const char* script;
    std::string a, b;
    bool same;
  } cases[] = {
      {"ASCII", "Mods/Foo.jar", "mods/foo.JAR", true},
      {"Latin-1", "Ärger", "ärger", true},
      {"Latin-1 y diaeresis", "Ÿ", "ÿ", true},
      {"Latin Extended-A", "Ł", "ł", true},
      {"Latin Extended-A", "Ń", "ń", true},
      {"Latin Extended-A", "Ž.jar", "ž.jar", true},
      {"Latin Extended-A", "Ż", "ż", true},
      {"Latin Extended-A", "Ľ", "ľ", true},
      {"Latin Extended-B", "Ƀ", "ƀ", true},
      {"Latin Extended-B digraph", "Ǆ", "ǆ", true},
      {"Latin Extended-B title case", "ǅ", "ǆ", true},
      {"Latin Extended Additional", "Ḁ", "ḁ", true},
      {"Latin Extended Additional", "Ẁ", "ẁ", true},
      {"Greek", "Ά", "ά", true},
      {"Greek final sigma", "ς", "Σ", true},
      {"Cyrillic", "Привет", "привет", true},
      {"Cyrillic Ё", "Ё", "ё", true},
      {"Armenian", "Ա", "ա", true},
      {"Georgian Asomtavruli", "Ⴀ", "ⴀ", true},
      {"Georgian Mtavruli", "Ა", "ა", true},
      {"Glagolitic", "Ⰰ", "ⰰ", true},
      {"Coptic", "Ⲁ", "ⲁ", true},
      {"full-width Latin", "Ａ", "ａ", true},
      {"Roman numerals", "Ⅻ", "ⅻ", true},
      {"circled letters", "Ⓐ", "ⓐ", true},
      {"micro sign and mu", "µ", "μ", true},
      {"long s", "ſ", "s", true},
      {"dotless i", "ı", "I", true},
      {"ł is no case of Ń", "ł", "Ń", false},
      {"ĺ is no case of Ļ", "ĺ", "Ļ", false},
      {"Deseret, beyond the plane", "𐐀", "𐐨", false},
      {"Kelvin sign has no upper case", "K", "k", false},
      {"sharp s is no ss", "ß", "ss", false},
      {"different letters", "a.jar", "b.jar", false},
      {"prefix", "mods", "mods/a", false},
      {"bytes that are not UTF-8", "a\xff", "A\xff", true},
      {"a stray byte is no letter", "\xc4", "\xe4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + ": " + c.a + " / " + c.b);
    EXPECT_EQ(SameIgnoringCase(c.a, c.b), c.same);
    EXPECT_EQ(UpperCase(c.a) == UpperCase(c.b), c.same);
    if (c.same) {
      EXPECT_EQ(HashIgnoringCase(c.a), HashIgnoringCase(c.b));
    }
  }
  EXPECT_EQ(UpperCase("mods/Žluťoučký kůň.jar"), "MODS/ŽLUŤOUČKÝ KŮŇ.JAR");
}

// Both programs take the one rule: the publisher's collisions, the version
// record's and the updater's own names.
TEST(CaseRule, RulesOnNamesUseIt) {
  EntryNames names;
  EXPECT_EQ(names.Add("mods/Ž.jar"), "");
  EXPECT_EQ(names.Add("mods/ž.jar"),
            "differs only in letter case from \"mods/Ž.jar\"");
  EXPECT_EQ(names.Add("mods/ł"), "");
  EXPECT_EQ(names.Add("mods/Ń"), "");
  EXPECT_EQ(names.Add("mods/µ.cfg"), "");
  EXPECT_EQ(names.Add("mods/Μ.cfg"),
            "differs only in letter case from \"mods/µ.cfg\"");
  EXPECT_EQ(EntryNameProblem(".verſion.yml"), "is the version record's name");
  EXPECT_TRUE(IsOwnName(".minecraft_update.ſtaging/a", true));
  EXPECT_TRUE(IsOwnName(".MINECRAFT_UPDATE.ZIP", true));
  EXPECT_FALSE(IsOwnName(".MINECRAFT_UPDATE.ZIP", false));
  EXPECT_FALSE(IsOwnName(".minecraft_update.ſtaging", false));
}

}  // namespace
}  // namespace release
