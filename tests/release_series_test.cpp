// Releases one after another as players meet them, on every platform: a
// case-only rename, and names that the case rule makes one name, installed
// whole and incrementally, release by release and skipping a release. The
// game folder ends equal to each release, letter case included, whether
// its volume tells letter case apart (Linux) or not (Windows).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/fs.h"
#include "release/own_names.h"
#include "support/tempdir.h"
#include "support/zip/install_fixture.h"
#include "support/zip/zip_writer.h"
#include "updater/fetch_changes.h"
#include "updater/install.h"
#include "updater/version_record.h"
#include "zip/zip.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::TempDir;

// Files by name ("/" between elements), with their content.
using Files = std::map<std::string, std::string>;

struct Release {
  Files files;
  // The document's files, as quelt-publish lists them: what the release
  // before held and this one does not, and what that one listed (carried
  // forward for players who skip a release).
  std::vector<std::string> removed = {};
  // Whether a folder holds exactly these files afterwards on every system
  // (an old release may hold names that one volume keeps apart and another
  // does not).
  bool exact = true;
};

struct Series {
  const char* name;
  std::vector<Release> releases;
};

const Series kSeries[] = {
    {"a case-only rename, first the same content, then new content",
     {{{{"mods/Foo.jar", "foo 1"},
        {"mods/keep.jar", "keep"},
        {"config/Opts.txt", "opts 1"}}},
      {{{"mods/foo.jar", "foo 1"},
        {"mods/keep.jar", "keep"},
        {"config/opts.txt", "opts 2"}},
       {"config/Opts.txt", "mods/Foo.jar"}},
      {{{"mods/foo.jar", "foo 3"},
        {"mods/keep.jar", "keep"},
        {"config/opts.txt", "opts 2"}},
       {"config/Opts.txt", "mods/Foo.jar"}}}},
    {"a rename to \xc5\xbe.jar, then the pair dropped",
     {{{{"mods/\xc5\xbd.jar", "upper"}, {"mods/keep.jar", "keep"}}},
      {{{"mods/\xc5\xbe.jar", "lower"}, {"mods/keep.jar", "keep"}},
       {"mods/\xc5\xbd.jar"}},
      {{{"mods/keep.jar", "keep"}, {"mods/new.jar", "new"}},
       {"mods/\xc5\xbd.jar", "mods/\xc5\xbe.jar"}}}},
    {"a pair an older publisher let through, dropped",
     {{{{"mods/\xc5\xbd.jar", "upper"},
        {"mods/\xc5\xbe.jar", "lower"},
        {"mods/keep.jar", "keep"}},
       {},
       false},
      {{{"mods/keep.jar", "keep 2"}},
       {"mods/\xc5\xbd.jar", "mods/\xc5\xbe.jar"}},
      {{{"mods/keep.jar", "keep 2"}, {"mods/\xc2\xb5.jar", "mu"}},
       {"mods/\xc5\xbd.jar", "mods/\xc5\xbe.jar"}}}},
};

// Paths in UTF-8 on every platform (a narrow path is in the ANSI code page
// on Windows).
stdfs::path u8path(const std::string& text) {
  return stdfs::path(std::u8string(text.begin(), text.end()));
}
std::string u8text(const stdfs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::string readFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files below folder by their names as the folder stores them, without
// the updater's own files and the version record.
Files filesIn(const std::string& folder) {
  Files files;
  for (const auto& item : stdfs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    const std::string name = u8text(stdfs::relative(item.path(), folder));
    if (name == release::kVersionRecordName ||
        release::IsOwnName(name, false)) {
      continue;
    }
    files[name] = readFile(item.path());
  }
  return files;
}

// The release as quelt-publish packs it: folders first, then files, by name.
std::string archiveOf(const Files& files) {
  std::vector<zw::Entry> entries;
  std::vector<std::string> folders;
  for (const auto& [name, content] : files) {
    for (size_t at = name.find('/'); at != std::string::npos;
         at = name.find('/', at + 1)) {
      const std::string folder = name.substr(0, at + 1);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(folder);
    }
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders)
    entries.push_back(zw::Folder(folder));
  for (const auto& [name, content] : files)
    entries.push_back(zw::File(name, content));
  return zw::Build(entries);
}

updater::MinecraftClient documentOf(const Release& release, int64_t version) {
  updater::MinecraftClient doc;
  doc.Version = version;
  doc.ForgeVersion = "47.2.0";
  doc.UrlUpgrade =
      "https://quelt.test/quelt-" + std::to_string(version) + ".zip";
  doc.Files = release.removed;
  doc.FilesInGameFolder = true;
  return doc;
}

// What FetchChanges hands over when the game folder keeps the files that
// hold their entry's content under the entry's name and every other file
// entry is fetched: the fetched ones written to the early staging folder.
updater::FetchedChanges fetchedFor(const std::string& archive,
                                   const std::string& game, const Files& files,
                                   bool keepCurrent) {
  auto opened = zip::Archive::Open(archive);
  EXPECT_TRUE(opened) << opened.error().message();
  updater::FetchedChanges changes;
  changes.directory.entries = opened->entries();
  const size_t n = changes.directory.entries.size();
  changes.fetched.resize(n);
  changes.current.resize(n);
  const stdfs::path early = u8path(game) / release::kStagedAheadFolderName;
  stdfs::create_directories(early);
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = changes.directory.entries[i].name;
    if (name.ends_with('/')) continue;
    const stdfs::path target = u8path(game) / u8path(name);
    bool current = false;
    if (keepCurrent && stdfs::is_regular_file(target) &&
        readFile(target) == files.at(name)) {
      for (const auto& item : stdfs::directory_iterator(target.parent_path()))
        current = current || u8text(item.path().filename()) ==
                                 u8text(u8path(name).filename());
    }
    if (current) {
      changes.current[i] = platform::fs::StampOf(u8text(target));
      EXPECT_TRUE(changes.current[i]) << name;
      continue;
    }
    const stdfs::path file = early / std::to_string(i);
    std::ofstream(file, std::ios::binary) << files.at(name);
    changes.fetched[i] = u8text(file);
  }
  return changes;
}

enum class Way { kWhole, kFetchedAll, kKeepingCurrent };

// Installs release number version (1-based) into game as a whole update
// or an incremental one; true when it says it landed.
bool install(const Release& release, int64_t version, const std::string& game,
             const std::string& work, Way way,
             std::vector<std::string>& lines) {
  const std::string archive =
      work + "/quelt-" + std::to_string(version) + ".zip";
  std::ofstream(u8path(archive), std::ios::binary) << archiveOf(release.files);
  base::log::SetSink([&](std::string_view line) {
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  });
  const updater::MinecraftClient doc = documentOf(release, version);
  bool landed = false;
  if (way == Way::kWhole) {
    landed = updater::Upgrade(archive, game, doc);
  } else {
    const updater::FetchedChanges changes =
        fetchedFor(archive, game, release.files, way == Way::kKeepingCurrent);
    landed = updater::UpgradeFetched(changes, game, doc);
  }
  base::log::SetSink(nullptr);
  return landed;
}

TEST(ReleaseSeries, EveryPlayerLandsOnEachRelease) {
  struct Player {
    const char* name;
    Way way;
    std::vector<size_t> releases;  // which releases they install, in order
  };
  const Player kPlayers[] = {
      {"whole, each release", Way::kWhole, {0, 1, 2}},
      {"whole, skipping the second", Way::kWhole, {0, 2}},
      {"incremental, each release", Way::kKeepingCurrent, {0, 1, 2}},
      {"incremental, skipping the second", Way::kKeepingCurrent, {0, 2}},
      {"incremental, every file fetched", Way::kFetchedAll, {0, 1, 2}},
  };
  for (const Series& series : kSeries) {
    for (const Player& player : kPlayers) {
      SCOPED_TRACE(std::string(series.name) + "; " + player.name);
      TempDir work;
      const std::string game = work.path() + "/game";
      for (size_t r : player.releases) {
        SCOPED_TRACE("release " + std::to_string(r + 1));
        const Release& release = series.releases[r];
        std::vector<std::string> lines;
        const bool landed = install(release, static_cast<int64_t>(r + 1), game,
                                    work.path(), player.way, lines);
        ASSERT_TRUE(landed) << testing::PrintToString(lines);
        EXPECT_EQ(lines, (std::vector<std::string>{zw::kStart, zw::kDone}));
        if (release.exact) {
          EXPECT_EQ(filesIn(game), release.files);
        }
        auto record = updater::GetCurrentVerison(game);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->Version, static_cast<int64_t>(r + 1));
        // The updater left nothing of its own behind.
        for (const auto& item : stdfs::directory_iterator(u8path(game))) {
          const std::string name = u8text(item.path().filename());
          EXPECT_FALSE(release::IsOwnName(name, false) &&
                       name != release::kInstalledIndexName)
              << name;
        }
      }
    }
  }
}

}  // namespace
