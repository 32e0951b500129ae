#include "updater/transaction.h"

#include "base/path.h"
#include "platform/fs.h"
#include "updater/constants.h"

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

std::string JournalPath(const std::string& pathToFolder) {
  return base::path::Join(
      {pathToFolder.empty() ? "." : pathToFolder, kJournalName});
}

base::Status ClearLeftovers(const std::string& pathToFolder,
                            const Journal* journal) {
  const std::string folder = pathToFolder.empty() ? "." : pathToFolder;
  size_t n = 0;
  if (journal) {
    for (const JournalStep& step : journal->steps) {
      if (step.op != Op::kMakeOwnFolder) continue;
      if (auto st = ignoreNotFound(fs::RemoveTree(step.path)); !st) return st;
      ReachedStep("clear", n++);
    }
  }
  for (const char* name :
       {kBackupFolderName, kStagingFolderName, kEarlyStagingFolderName}) {
    const std::string path = base::path::Join({folder, name});
    if (auto st = ignoreNotFound(fs::RemoveTree(path)); !st) return st;
    ReachedStep("clear", n++);
  }
  // The updater only ever makes files at these names: a folder there is
  // not its own, and stays for whatever needs the name to refuse.
  for (const std::string& path :
       {pathToFolder + kVersionRecordSuffix + kNewRecordSuffix,
        base::path::Join({folder, kNewInstalledIndexName}),
        JournalPath(pathToFolder)}) {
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

void SetStepHook(StepHook hook) { stepHook = hook; }

void ReachedStep(std::string_view point, size_t n) {
  if (stepHook) stepHook(point, n);
}

}  // namespace updater
