#include "updater/self_update.h"

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "http/http.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/self_exe.h"
#include "progress/progress.h"
#include "release/archive_digest.h"

namespace updater {
namespace {

namespace fs = platform::fs;
namespace self_exe = platform::self_exe;

constexpr const char* kNewSuffix = ".new";
constexpr const char* kOldSuffix = ".old";
constexpr const char* kLockSuffix = ".lock";
constexpr unsigned kProgramPermissions = 0755;
// A smaller program arrives before a progress display would say anything.
constexpr int64_t kProgressFrom = 1000 * 1000;
constexpr const char* kProgressText = "Downloading the updater...";

void (*stepHook)(std::string_view) = nullptr;
void reached(std::string_view point) {
  if (stepHook != nullptr) stepHook(point);
}

// The announcement must name a whole program, from an https address, or
// nothing of it is used.
base::Status checkAnnouncement(const MinecraftClient& latest) {
  const std::string version = std::to_string(*latest.UpdaterVersion);
  for (auto [key, missing] :
       {std::pair{"updater_url", latest.UpdaterUrl.empty()},
        std::pair{"updater_sha256", latest.UpdaterSha256.empty()},
        std::pair{"updater_size", !latest.UpdaterSize.has_value()}}) {
    if (missing) {
      return base::Error("version document: updater_version " + version +
                         " comes without " + key);
    }
  }
  if (!latest.UpdaterUrl.starts_with("https://")) {
    return base::Error("version document: updater_url " +
                       base::text::Quote(latest.UpdaterUrl) +
                       " is not an https address");
  }
  if (!crypto::IsSha256Hex(latest.UpdaterSha256)) {
    return base::Error("version document: updater_sha256 " +
                       base::text::Quote(latest.UpdaterSha256) +
                       " is not 64 lower-case hex digits");
  }
  if (*latest.UpdaterSize < 0) {
    return base::Error("version document: updater_size " +
                       std::to_string(*latest.UpdaterSize) + " is negative");
  }
  return base::Ok();
}

// Writes the new program's bytes to its file as they arrive, counted and
// hashed; the display runs only for a large one.
class ProgramWriter : public http::BodyHandler {
 public:
  ProgramWriter(fs::File& file, release::ArchiveDigest& digest, int64_t size)
      : file_(file), digest_(digest), size_(size) {}
  base::Status OnHead(const http::ResponseHead&) override {
    if (size_ >= kProgressFrom)
      display_.emplace(size_, kProgressText, progress::StandardError());
    return base::Ok();
  }
  base::Status OnChunk(std::string_view chunk) override {
    if (auto counted = digest_.Add(chunk); !counted) return counted;
    if (auto written = file_.WriteAll(chunk); !written) return written;
    if (display_) display_->Add(static_cast<int64_t>(chunk.size()));
    return base::Ok();
  }

 private:
  fs::File& file_;
  release::ArchiveDigest& digest_;
  const int64_t size_;
  std::optional<progress::Display> display_;
};

// The new program, complete and checked, at fresh; nothing there on failure.
base::Status download(const MinecraftClient& latest, const std::string& fresh) {
  auto digest = release::ArchiveDigest::For(
      latest.UpdaterUrl, {latest.UpdaterSha256, latest.UpdaterSize}, "updater");
  if (!digest) return digest.error();
  auto file = fs::CreateNew(fresh, kProgramPermissions);
  if (!file) return file.error();
  ProgramWriter writer(*file, *digest, *latest.UpdaterSize);
  http::Request request;
  request.pace = http::Pace::kLowSpeed;  // the archive's floor and deadline
  base::Status got = http::Get(latest.UpdaterUrl, writer, request);
  if (got) got = digest->Finish();
  // On the disk before its name can become the program's.
  if (got) got = file->Flush();
  file->Close();
  if (!got) (void)fs::Remove(fresh);
  return got;
}

// Downloads the new program and puts it in exe's place, one run at a time.
base::Status replace(const MinecraftClient& latest, const std::string& exe) {
  auto lock = platform::lock::TryLock(exe + kLockSuffix);
  if (!lock) return lock.error();
  if (!*lock) return base::Error("another run is replacing " + exe);
  const std::string fresh = exe + kNewSuffix;
  const std::string old = exe + kOldSuffix;
  if (auto got = download(latest, fresh); !got) return got;
  reached("downloaded");
  // The two renames follow each other directly: a kill leaves the old
  // program or the new one at exe, but for the instant between them.
  if (auto aside = self_exe::MoveAside(exe, old); !aside) {
    (void)fs::Remove(fresh);
    return aside;
  }
  reached("aside");
  if (auto placed = self_exe::PutInPlace(fresh, exe); !placed) {
    (void)self_exe::PutInPlace(old, exe);
    (void)fs::Remove(fresh);
    return placed;
  }
  reached("replaced");
  return base::Ok();
}

// What a replacement left beside the program, once no run is replacing it:
// the program moved aside (on Windows still running while the run it
// handed over lasts, and then removed by a later run), a new program that
// a kill kept from its place, and on POSIX the lock's file. Nothing when
// the folder cannot be changed.
void clearLeftovers(const std::string& exe) {
  auto lock = platform::lock::TryLock(exe + kLockSuffix);
  if (!lock || !*lock) return;
  for (const std::string& name : {exe + kOldSuffix, exe + kNewSuffix}) {
    if (auto there = fs::LinkStat(name);
        there && there->kind == fs::Kind::kFile)
      (void)fs::Remove(name);
  }
}

}  // namespace

void SetSelfUpdateHook(void (*hook)(std::string_view point)) {
  stepHook = hook;
}

std::optional<int> UpdateSelf(const MinecraftClient& latest,
                              const std::vector<std::string>& args,
                              const SelfUpdateSettings& settings) {
  if (!settings.enabled) return std::nullopt;
  // Started by a self-update: never again in this run, whatever the
  // document and this program claim.
  if (const char* marker = std::getenv(kSelfUpdatedVariable);
      marker != nullptr && *marker != '\0') {
    return std::nullopt;
  }
  auto exe = self_exe::Path();
  if (exe) clearLeftovers(*exe);
  // A lower or equal version is passed over: never a downgrade.
  if (!latest.UpdaterVersion || *latest.UpdaterVersion <= settings.ownVersion)
    return std::nullopt;

  base::log::Printf("Updating the updater to version %d...\n",
                    *latest.UpdaterVersion);
  base::Status done =
      exe ? checkAnnouncement(latest) : base::Status(exe.error());
  if (done) done = replace(latest, *exe);
  if (!done) {
    base::log::Println("Error updating the updater:", done.error());
    return std::nullopt;
  }
  base::log::Println("Updater updated.");
  http::ReleaseConnections();
  auto status = self_exe::RunInstead(*exe, args, kSelfUpdatedVariable);
  if (!status) {
    base::log::Println("Error updating the updater:", status.error());
    return std::nullopt;
  }
  return *status;
}

}  // namespace updater
