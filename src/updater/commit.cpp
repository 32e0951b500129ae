#include "updater/commit.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/path.h"
#include "platform/fs.h"
#include "updater/installed_index.h"
#include "updater/journal_rules.h"

namespace updater {
namespace {

namespace fs = platform::fs;
using Op = JournalStep::Op;

StepHook stepHook = nullptr;

bool present(const std::string& path) {
  auto info = fs::LinkStat(path);
  return info && info->kind != fs::Kind::kMissing;
}

bool missing(const std::string& path) {
  auto info = fs::LinkStat(path);
  return info && info->kind == fs::Kind::kMissing;
}

base::Status ignoreNotFound(base::Status st) {
  if (!st && fs::IsNotFound(st.error())) return base::Ok();
  return st;
}

base::Status undo(const JournalStep& step) {
  switch (step.op) {
    case Op::kMakeOwnFolder:
    case Op::kMakeFolder: {
      auto info = fs::LinkStat(step.path);
      if (!info) return info.error();
      if (info->kind != fs::Kind::kFolder) return base::Ok();
      // A folder that holds something else by now stays.
      base::Status removed = fs::Remove(step.path);
      if (!removed && !fs::IsNotFound(removed.error()) &&
          step.op == Op::kMakeOwnFolder) {
        return removed;
      }
      return base::Ok();
    }
    case Op::kMoveAside: {
      // Back from the backup folder to the place the commit emptied, and
      // only there: never over a file, never copied from another volume.
      if (!present(step.other)) return base::Ok();
      auto there = fs::LinkStat(step.path);
      if (!there) return there.error();
      if (there->kind != fs::Kind::kMissing)
        return fs::Exists("open", step.path);
      auto from = fs::VolumeOf(base::path::Dir(step.other));
      if (!from) return from.error();
      auto to = fs::VolumeOf(base::path::Dir(step.path));
      if (!to) return to.error();
      if (*from != *to) return fs::Refused("open", step.path);
      return fs::Rename(step.other, step.path);
    }
    case Op::kRemoveFolder:
      if (!missing(step.path)) return base::Ok();
      return fs::Mkdir(step.path, step.permissions);
    case Op::kInstall:
      // The new file goes back to the staging folder, so that undoing twice
      // is the same as undoing once.
      if (present(step.path) || !present(step.other)) return base::Ok();
      return ignoreNotFound(fs::Rename(step.other, step.path));
  }
  return base::Ok();
}

}  // namespace

base::Status DoStep(const JournalStep& step, const std::string& shownPath,
                    const std::string& shownOther) {
  switch (step.op) {
    case Op::kMakeOwnFolder:
    case Op::kMakeFolder:
      return fs::Mkdir(shownPath, step.permissions);
    case Op::kMoveAside:
      return fs::Rename(shownPath, shownOther);
    case Op::kRemoveFolder:
      return fs::Remove(shownPath);
    case Op::kInstall:
      return fs::Rename(shownPath, shownOther);
  }
  return base::Ok();
}

base::Status RollBack(const Journal& journal) {
  for (size_t i = journal.steps.size(); i-- > 0;) {
    if (auto st = undo(journal.steps[i]); !st) return st;
    ReachedStep("undo", i);
  }
  return base::Ok();
}

base::Status ClearLeftovers(const GameFolder& game, const Journal* journal) {
  size_t n = 0;
  if (journal) {
    for (const JournalStep& step : journal->steps) {
      if (step.op != Op::kMakeOwnFolder) continue;
      if (auto st = ignoreNotFound(fs::RemoveTree(step.path)); !st) return st;
      ReachedStep("clear", n++);
    }
  }
  for (const std::string& path :
       {game.Backup(), game.Staging(), game.StagedAhead()}) {
    if (auto st = ignoreNotFound(fs::RemoveTree(path)); !st) return st;
    ReachedStep("clear", n++);
  }
  // The updater only ever makes files at these names: a folder there is
  // not its own, and stays for whatever needs the name to refuse.
  for (const std::string& path :
       {game.NewRecord(), game.NewIndex(), game.Journal()}) {
    if (auto st = ClearOwnFile(path); !st) return st;
  }
  return base::Ok();
}

base::Status ClearOwnFile(const std::string& path) {
  auto info = fs::LinkStat(path);
  if (!info) return info.error();
  if (info->kind == fs::Kind::kFolder) return base::Ok();
  return fs::RemoveOwnFile(path);
}

namespace {

base::Status abandon(const GameFolder& game, const Journal& journal) {
  if (auto st = RollBack(journal); !st) return st;
  if (auto st = MarkJournalDone(game.Journal()); !st) return st;
  return ClearLeftovers(game, &journal);
}

// Whether the record differs from the one the commit started with: then
// the commit had done every step and written it.
base::Result<bool> recordWritten(const GameFolder& game,
                                 const Journal& journal) {
  auto now = DigestOfOwnFile(game.Record());
  if (!now) return now.error();
  return !now->empty() && *now != journal.recordBefore;
}

// The installed index of a commit that repair found recorded (the run was
// killed before it rewrote the index, or after): what the index says of
// files still unchanged, and each file the commit installed hashed now.
// Only an index that is there is refreshed: a release without digests
// keeps none.
void refreshIndex(const GameFolder& game, const std::string& folderAbs,
                  const Journal& journal) {
  const std::string& folder = game.path();
  auto there = fs::LinkStat(game.Index());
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

base::Result<Commit> Commit::Begin(const GameFolder& game,
                                   std::string folderAbs,
                                   std::vector<JournalStep> steps) {
  Journal journal;
  auto before = DigestOfOwnFile(game.Record());
  if (!before) return before.error();
  journal.recordBefore = std::move(*before);
  journal.folder = std::move(folderAbs);
  journal.steps = std::move(steps);
  if (auto st = WriteJournal(game.Journal(), journal); !st) {
    (void)fs::Remove(game.Journal());
    return st.error();
  }
  ReachedStep("journal");
  return Commit(game, std::move(journal));
}

base::Status Commit::Apply(size_t i, const std::string& shownPath,
                           const std::string& shownOther) const {
  if (auto st = DoStep(journal_.steps[i], shownPath, shownOther); !st)
    return st;
  ReachedStep("step", i);
  return base::Ok();
}

base::Status Commit::Abandon() const { return abandon(*game_, journal_); }

void Commit::Land() const {
  (void)MarkJournalDone(game_->Journal());
  ReachedStep("done");
  (void)ClearLeftovers(*game_, &journal_);
}

base::Status ResumeCommit(const GameFolder& game) {
  const std::string journalPath = game.Journal();
  auto info = fs::LinkStat(journalPath);
  if (!info) return info.error();
  // Only a file a commit could have written is read: a link, FIFO or device
  // there goes unread (a folder stays, see ClearLeftovers).
  if (info->kind == fs::Kind::kMissing || info->link || info->special ||
      info->kind == fs::Kind::kFolder) {
    return ClearLeftovers(game, nullptr);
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
    auto backup = fs::LinkStat(game.Backup());
    if (!backup) return backup.error();
    if (backup->kind == fs::Kind::kFolder && !backup->link)
      return base::Error(journal.error().message() + " (" + journalPath + ")");
    return ClearLeftovers(game, nullptr);
  }
  // Its steps must be ones a commit writes, in the folder it names (one
  // written before journals named it: this one).
  const std::string& folder = game.path();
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
  if (!fs::SameFile(folderAbs, folder)) return ClearLeftovers(game, nullptr);
  auto written = recordWritten(game, *journal);
  if (!written) return written.error();
  // Killed before it wrote the record: the commit is undone.
  if (!done && !*written) return abandon(game, *journal);
  if (*written) refreshIndex(game, folderAbs, *journal);
  if (!done) {
    // Nothing is left to undo: a run killed while clearing only clears.
    if (auto st = MarkJournalDone(journalPath); !st) return st;
  }
  return ClearLeftovers(game, &*journal);
}

void SetStepHook(StepHook hook) { stepHook = hook; }

void ReachedStep(std::string_view point, size_t n) {
  if (stepHook) stepHook(point, n);
}

}  // namespace updater
