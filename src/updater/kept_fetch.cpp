#include "updater/kept_fetch.h"

#include <sstream>

#include "base/path.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "release/own_names.h"
#include "updater/download.h"
#include "updater/game_folder.h"
#include "updater/journal.h"

namespace updater {
namespace {

namespace fs = platform::fs;

constexpr const char* kRecordName = "release";
constexpr const char* kDirectoryName = "directory";

std::string folderOf(const std::string& pathToFolder) {
  return GameFolder(pathToFolder).Fetched();
}

// Replaces the file at path with one holding content.
base::Status writeNew(const std::string& path, std::string_view content) {
  (void)fs::Remove(path);
  auto file = fs::CreateNew(path, 0600);
  if (!file) return file.error();
  return file->WriteAll(content);
}

std::string recordText(const std::string& url, const std::string& sha256,
                       const std::string& validator) {
  return "directory_sha256 " + sha256 + "\nurl " + url + "\nvalidator " +
         validator + "\n";
}

}  // namespace

base::Result<KeptFetch> KeptFetch::Open(const std::string& pathToFolder,
                                        const std::string& url,
                                        const std::string& directorySha256) {
  KeptFetch kept(folderOf(pathToFolder), url, directorySha256);
  auto there = fs::LinkStat(kept.folder_);
  if (!there) return there.error();
  if (there->kind == fs::Kind::kFolder && !there->link) {
    auto text = fs::ReadFile(base::path::Join({kept.folder_, kRecordName}));
    const std::string mine = recordText(url, directorySha256, "");
    // The record without its validator line names the release.
    if (text && text->starts_with(mine.substr(0, mine.rfind("validator ")))) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("validator ")) kept.validator_ = line.substr(10);
      }
      return kept;
    }
  }
  if (there->kind != fs::Kind::kMissing) {
    if (auto st = fs::RemoveTree(kept.folder_); !st) return st.error();
  }
  if (auto st = fs::Mkdir(kept.folder_, 0700); !st) return st.error();
  if (auto st = kept.writeRecord(); !st) return st.error();
  return kept;
}

base::Status KeptFetch::writeRecord() const {
  // A line break would forge lines of its own: such a validator is none.
  const bool plain = validator_.find_first_of("\r\n") == std::string::npos &&
                     url_.find_first_of("\r\n") == std::string::npos;
  return writeNew(
      base::path::Join({folder_, kRecordName}),
      recordText(plain ? url_ : "", sha256_, plain ? validator_ : ""));
}

std::optional<std::string> KeptFetch::Directory() const {
  auto bytes = fs::ReadFile(base::path::Join({folder_, kDirectoryName}));
  if (!bytes) return std::nullopt;
  crypto::Sha256 sha;
  sha.Update(*bytes);
  if (sha.HexDigest() != sha256_) return std::nullopt;
  return std::move(*bytes);
}

void KeptFetch::KeepDirectory(std::string_view bytes) const {
  (void)writeNew(base::path::Join({folder_, kDirectoryName}), bytes);
}

void KeptFetch::SetValidator(const std::string& validator) {
  if (validator == validator_) return;
  validator_ = validator;
  (void)writeRecord();
}

std::string KeptFetch::EntryPath(size_t index) const {
  return base::path::Join({folder_, std::to_string(index)});
}

std::string KeptFetch::PartPath(size_t index) const {
  return EntryPath(index) + ".part";
}

bool KeptFetch::Finished(size_t index, const zip::Entry& entry) const {
  const std::string path = EntryPath(index);
  auto there = fs::LinkStat(path);
  if (!there || there->kind == fs::Kind::kMissing) return false;
  auto stamp = fs::StampOf(path);
  if (!there->link && stamp && stamp->size == entry.uncompressedSize &&
      !entry.sha256.empty()) {
    auto digest = DigestOfFile(path);
    if (digest && *digest == entry.sha256) return true;
  }
  (void)fs::RemoveTree(path);
  return false;
}

uint64_t KeptFetch::PartBytes(size_t index, uint64_t rangeLength) const {
  const std::string path = PartPath(index);
  auto there = fs::LinkStat(path);
  if (!there || there->kind == fs::Kind::kMissing) return 0;
  auto stamp = fs::StampOf(path);
  if (!there->link && stamp && stamp->size < rangeLength &&
      !validator_.empty()) {
    return stamp->size;
  }
  (void)fs::RemoveTree(path);
  return 0;
}

void DropFetchedEntries(const std::string& pathToFolder) {
  (void)fs::RemoveTree(folderOf(pathToFolder));
}

void ClearKept(const std::string& pathToFolder) {
  auto held = platform::lock::TryLock(GameFolder(pathToFolder).Lock());
  if (!held || !*held) return;
  DropFetchedEntries(pathToFolder);
  auto archive = platform::lock::TryLock(release::kArchiveLockName);
  if (archive && *archive) DropPartialDownload();
}

}  // namespace updater
