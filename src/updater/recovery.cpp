#include "updater/recovery.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "updater/constants.h"
#include "updater/installed_index.h"
#include "updater/journal.h"
#include "updater/journal_rules.h"
#include "updater/transaction.h"

namespace updater {
namespace {

namespace fs = platform::fs;
namespace lock = platform::lock;

// Whether the record differs from the one the commit started with: then
// the commit had done every step and written it.
base::Result<bool> recordWritten(const std::string& pathToFolder,
                                 const Journal& journal) {
  auto now = DigestOfOwnFile(pathToFolder + kVersionRecordSuffix);
  if (!now) return now.error();
  return !now->empty() && *now != journal.recordBefore;
}

// The installed index of a commit that repair found recorded (the run was
// killed before it rewrote the index, or after): what the index says of
// files still unchanged, and each file the commit installed hashed now.
// Only an index that is there is refreshed: a release without digests
// keeps none.
void refreshIndex(const std::string& folder, const std::string& folderAbs,
                  const Journal& journal) {
  const std::string path = base::path::Join({folder, kInstalledIndexName});
  auto there = fs::LinkStat(path);
  if (!there || there->kind != fs::Kind::kFile || there->link) return;
  const InstalledIndex old = ReadInstalledIndex(folder);
  std::map<std::string, InstalledFile> files;
  for (const auto& [name, file] : old) {
    auto stamp = fs::StampOf(base::path::Join({folder, name}));
    if (stamp && *stamp == file.stamp) files[name] = file;
  }
  for (const JournalStep& step : journal.steps) {
    if (step.op != JournalStep::Op::kInstall ||
        step.other.size() <= folderAbs.size() + 1) {
      continue;
    }
    std::string name = step.other.substr(folderAbs.size() + 1);
    std::replace(name.begin(), name.end(), '\\', '/');
    auto stamp = fs::StampOf(step.other);
    auto digest = DigestOfFile(step.other);
    if (stamp && digest && !digest->empty() &&
        fs::StampOf(step.other) == stamp) {
      files[name] = {*stamp, std::move(*digest)};
    }
  }
  std::vector<InstalledEntry> entries;
  for (const auto& [name, file] : files)
    entries.push_back({name, file.stamp, file.sha256});
  (void)WriteInstalledIndex(folder, entries);
}

}  // namespace

base::Status RecoverHeld(const std::string& pathToFolder) {
  const std::string journalPath = JournalPath(pathToFolder);
  auto info = fs::LinkStat(journalPath);
  if (!info) return info.error();
  // Only a file a commit could have written is read: a link, FIFO or device
  // there goes unread (a folder stays, see ClearLeftovers).
  if (info->kind == fs::Kind::kMissing || info->link || info->special ||
      info->kind == fs::Kind::kFolder) {
    return ClearLeftovers(pathToFolder, nullptr);
  }
  auto text = fs::ReadRegularFile(journalPath);
  if (!text) return text.error();
  bool done = false;
  auto journal = DecodeJournal(*text, &done);
  // The journal reaches the disk before the first change, and the backup
  // folder is made by its first step: a journal cut short, with no backup
  // folder beside it, was never acted on. One damaged otherwise is left
  // alone, with what it would have been needed to undo.
  if (!journal) {
    auto backup = fs::LinkStat(base::path::Join(
        {pathToFolder.empty() ? "." : pathToFolder, kBackupFolderName}));
    if (!backup) return backup.error();
    if (backup->kind == fs::Kind::kFolder && !backup->link)
      return base::Error(journal.error().message() + " (" + journalPath + ")");
    return ClearLeftovers(pathToFolder, nullptr);
  }
  // Its steps must be ones a commit writes, in the folder it names (one
  // written before journals named it: this one).
  const std::string folder = pathToFolder.empty() ? "." : pathToFolder;
  std::string folderAbs = journal->folder;
  if (folderAbs.empty()) {
    auto abs = fs::Absolute(folder);
    if (!abs) return abs.error();
    folderAbs = std::move(*abs);
  }
  if (auto st = CheckJournalSteps(*journal, folderAbs); !st)
    return base::Error(st.error().message() + " (" + journalPath + ")");
  // Copied along with another game folder: nothing it names is this
  // folder's to undo or finish, and only this folder's leftovers go.
  if (!fs::SameFile(folderAbs, folder))
    return ClearLeftovers(pathToFolder, nullptr);
  auto written = recordWritten(pathToFolder, *journal);
  if (!written) return written.error();
  if (!done) {
    if (!*written) {
      if (auto st = RollBack(*journal); !st) return st;
    }
  }
  if (*written) refreshIndex(folder, folderAbs, *journal);
  if (!done) {
    // Nothing is left to undo: a run killed while clearing only clears.
    if (auto st = MarkJournalDone(journalPath); !st) return st;
  }
  return ClearLeftovers(pathToFolder, &*journal);
}

bool Recover(const std::string& pathToFolder) {
  const std::string folder = pathToFolder.empty() ? "." : pathToFolder;
  auto locked = lock::TryLock(base::path::Join({folder, kFolderLockName}));
  if (!locked || !*locked) return true;
  if (auto st = RecoverHeld(pathToFolder); !st) {
    base::log::Println("Error repairing the interrupted update:", st.error());
    return false;
  }
  auto archive = lock::TryLock(kArchiveLockName);
  if (archive && *archive) {
    auto resume = fs::LinkStat(release::kPartialValidatorName);
    if (resume && resume->kind == fs::Kind::kMissing) {
      // A folder at its name is not the updater's: it stays, and the
      // download names it when it cannot make the archive.
      (void)ClearOwnFile(kUpdateArchiveName);
    }
  }
  return true;
}

}  // namespace updater
