#include "updater/journal_rules.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/path.h"
#include "release/own_names.h"
#include "updater/constants.h"

namespace updater {
namespace {

using Op = JournalStep::Op;
namespace path = base::path;

// An absolute path in clean form: nothing in it climbs or repeats.
bool absoluteClean(const std::string& p) {
  if (p.empty() || path::Clean(p) != p || p.find('\0') != std::string::npos)
    return false;
  const size_t volume = path::VolumeNameLength(path::kNative, p);
  if (path::kNative == path::Flavor::kWindows && volume == 0) return false;
  return p.size() > volume && path::IsSeparator(path::kNative, p[volume]);
}

// The last element of a clean path.
std::string_view lastElement(std::string_view p) {
  size_t at = p.size();
  while (at > 0 && !path::IsSeparator(path::kNative, p[at - 1])) --at;
  return p.substr(at);
}

// What follows folder in p, when p lies strictly inside it; else "".
std::string_view inside(const std::string& p, const std::string& folder) {
  if (p.size() <= folder.size() || !p.starts_with(folder)) return {};
  std::string_view rest = std::string_view(p).substr(folder.size());
  if (!folder.empty() && path::IsSeparator(path::kNative, folder.back()))
    return rest;
  if (!path::IsSeparator(path::kNative, rest[0])) return {};
  return rest.substr(1);
}

// Inside the game folder, and not at or below an own name there.
bool inGameFolder(const std::string& p, const std::string& folder) {
  const std::string_view rest = inside(p, folder);
  return !rest.empty() && !release::IsOwnName(rest, kIgnoreCase);
}

// A step's number: decimal digits, no leading zero.
bool isNumber(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         (text == "0" || text[0] != '0') &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

class Checker {
 public:
  explicit Checker(const std::string& folder)
      : folder_(folder),
        ownBackup_(path::Join({folder, kBackupFolderName})),
        staging_(path::Join({folder, kStagingFolderName})) {}

  bool Step(const JournalStep& step) {
    switch (step.op) {
      case Op::kMakeOwnFolder:
        if (!absoluteClean(step.path) || !step.other.empty() ||
            step.permissions != 0700 ||
            lastElement(step.path) != kBackupFolderName ||
            backups_.contains(step.path)) {
          return false;
        }
        // Another volume's folder must sit beside the first file moved
        // into it.
        backups_[step.path] = step.path == ownBackup_;
        return true;
      case Op::kMoveAside: {
        if (!absoluteClean(step.path) || !absoluteClean(step.other) ||
            step.permissions != 0 || !isNumber(lastElement(step.other)) ||
            !movedTo_.insert(step.other).second) {
          return false;
        }
        auto backup = backups_.find(path::Dir(step.other));
        if (backup == backups_.end()) return false;
        if (!backup->second) {
          if (path::Join({path::Dir(step.path), kBackupFolderName}) !=
              backup->first) {
            return false;
          }
          backup->second = true;
        }
        // Nothing inside a backup or the staging folder is moved aside.
        for (const auto& [folder, used] : backups_) {
          if (step.path == folder || !inside(step.path, folder).empty())
            return false;
        }
        return step.path != folder_ && step.path != staging_ &&
               inside(step.path, staging_).empty();
      }
      case Op::kRemoveFolder:
        return absoluteClean(step.path) && step.other.empty() &&
               step.permissions <= 07777;
      case Op::kMakeFolder:
        return absoluteClean(step.path) && step.other.empty() &&
               step.permissions <= 07777 && inGameFolder(step.path, folder_);
      case Op::kInstall:
        return absoluteClean(step.path) && absoluteClean(step.other) &&
               step.permissions == 0 && path::Dir(step.path) == staging_ &&
               isNumber(lastElement(step.path)) &&
               inGameFolder(step.other, folder_);
    }
    return false;
  }

  // Every backup folder of another volume got the file it was made for.
  bool Finish() const {
    return std::all_of(backups_.begin(), backups_.end(),
                       [](const auto& backup) { return backup.second; });
  }

 private:
  const std::string& folder_;
  const std::string ownBackup_, staging_;
  std::map<std::string, bool> backups_;  // path -> placed (own, or used)
  std::set<std::string> movedTo_;
};

std::string shown(const JournalStep& step) {
  std::string text(1, static_cast<char>(step.op));
  text += ' ' + step.path;
  if (!step.other.empty()) text += ' ' + step.other;
  return text;
}

}  // namespace

base::Status CheckJournalSteps(const Journal& journal,
                               const std::string& folder) {
  if (!absoluteClean(folder)) return base::Error("journal: no game folder");
  Checker checker(folder);
  for (size_t i = 0; i < journal.steps.size(); ++i) {
    if (!checker.Step(journal.steps[i])) {
      return base::Error("journal: step " + std::to_string(i) + " (" +
                         shown(journal.steps[i]) +
                         ") is not one an update writes");
    }
  }
  if (!checker.Finish()) {
    return base::Error("journal: a backup folder no file was moved into");
  }
  return base::Ok();
}

}  // namespace updater
