#include "updater/fetch_changes.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "http/http.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "release/own_names.h"
#include "updater/constants.h"
#include "updater/install_plan.h"
#include "updater/installed_index.h"
#include "updater/journal.h"
#include "zip/entry_stream.h"
#include "zip/fetch_plan.h"

namespace updater {
namespace {

namespace fs = platform::fs;

constexpr bool kIgnoreCase =
    base::path::kNative == base::path::Flavor::kWindows;

base::Error archiveError(const std::string& url, const std::string& what) {
  return base::Error("archive " + base::text::Quote(url) + ": " + what);
}

// Gathers the one range of the directory.
class DirectorySink : public http::RangeSink {
 public:
  explicit DirectorySink(uint64_t size) : size_(size) {
    // Held once at its final size; a size beyond any real directory is
    // not taken at its word.
    bytes_.reserve(std::min<uint64_t>(size, 64ull << 20));
  }
  base::Status OnRangeBytes(size_t, std::string_view bytes) override {
    if (bytes.size() > size_ - bytes_.size())
      return base::Error("zip: not a valid zip file");
    bytes_.append(bytes);
    return base::Ok();
  }
  std::string bytes_;

 private:
  uint64_t size_;
};

// The identities of the listed paths that are there.
std::vector<fs::FileKey> listedKeys(const MinecraftClient& latestVersion,
                                    const std::string& pathToFolder) {
  std::vector<fs::FileKey> keys;
  for (const std::string& file : latestVersion.Files) {
    std::string path = file;
    if (latestVersion.FilesInGameFolder) {
      if (!StaysInside(file)) continue;
      std::replace(path.begin(), path.end(), '\\', '/');
      path = base::path::Join(
          {pathToFolder, base::path::Clean(base::path::Flavor::kPosix, path)});
    }
    if (auto key = fs::KeyOf(path)) keys.push_back(*key);
  }
  return keys;
}

// Which file entries the game folder lacks; the others go to current.
std::vector<size_t> entriesToFetch(const zip::Directory& directory,
                                   const MinecraftClient& latestVersion,
                                   const std::string& pathToFolder,
                                   FetchedChanges& changes) {
  const InstalledIndex index = ReadInstalledIndex(pathToFolder);
  const std::vector<fs::FileKey> listed =
      listedKeys(latestVersion, pathToFolder);
  std::vector<size_t> wanted;
  for (size_t i = 0; i < directory.entries.size(); ++i) {
    const zip::Entry& entry = directory.entries[i];
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    name = base::path::Clean(base::path::Flavor::kPosix, name);
    // A name the installation refuses is left to it to refuse.
    if (entry.sha256.empty() || !StaysInside(entry.name) ||
        release::IsOwnName(name, kIgnoreCase)) {
      wanted.push_back(i);
      continue;
    }
    const std::string target = base::path::Join({pathToFolder, name});
    auto stamp = fs::StampOf(target);
    // A listed path that is this file stays when the entry keeps it; on a
    // volume that ignores case it may be the old name of a renamed entry,
    // which the file must not keep.
    if (!stamp || stamp->size != entry.uncompressedSize ||
        (std::find(listed.begin(), listed.end(), stamp->key) != listed.end() &&
         !fs::HasName(target))) {
      wanted.push_back(i);
      continue;
    }
    auto known = index.find(entry.name);
    std::optional<std::string> digest;
    if (known != index.end() && known->second.stamp == *stamp) {
      digest = known->second.sha256;
    } else {
      // A file that cannot be read, or changed while it was read, holds no
      // known content.
      if (auto read = DigestOfFile(target);
          read && !read->empty() && fs::StampOf(target) == stamp) {
        digest = std::move(*read);
      }
    }
    if (digest != entry.sha256) {
      wanted.push_back(i);
      continue;
    }
    changes.current[i] = *stamp;
  }
  return wanted;
}

// Unpacks the entries' ranges as they arrive, each into a new file in
// folder named by its place in the directory; counts every byte on the
// display. An entry is finished (checked, closed) with its last byte.
class EntriesSink : public http::RangeSink {
 public:
  EntriesSink(std::string url, const zip::Directory& directory,
              const std::vector<zip::Fetch>& fetches, std::string folder,
              std::vector<std::string>& fetched, progress::Display& display)
      : url_(std::move(url)),
        directory_(directory),
        router_(fetches,
                [this](size_t entry, std::string_view bytes) {
                  return add(entry, bytes);
                }),
        folder_(std::move(folder)),
        fetched_(fetched),
        display_(display),
        received_(directory.entries.size()) {}

  base::Status OnRangeBytes(size_t index, std::string_view bytes) override {
    if (!bytes.empty()) display_.Add(static_cast<int64_t>(bytes.size()));
    return router_.Add(index, bytes);
  }

  // Closes the files of entries not finished.
  void Close() { open_.clear(); }

  // Every entry asked for was finished.
  bool complete(const std::vector<size_t>& wanted) const {
    return std::all_of(wanted.begin(), wanted.end(), [&](size_t entry) {
      return !fetched_[entry].empty() && !open_.contains(entry);
    });
  }

 private:
  struct Open {
    fs::File file;
    std::unique_ptr<zip::EntryStream> stream;
    bool writeFailed;  // the error is the file's, not the content's
  };

  base::Status add(size_t entry, std::string_view bytes) {
    auto it = open_.find(entry);
    if (it == open_.end()) {
      const std::string path =
          base::path::Join({folder_, std::to_string(entry)});
      auto file = fs::CreateNew(path, 0666);
      if (!file) return file.error();
      fetched_[entry] = path;
      it = open_.emplace(entry, Open{std::move(*file), nullptr, false}).first;
      Open* open = &it->second;
      it->second.stream = std::make_unique<zip::EntryStream>(
          directory_.entries[entry], [open](std::string_view content) {
            base::Status written = open->file.WriteAll(content);
            open->writeFailed = !written;
            return written;
          });
    }
    Open& open = it->second;
    base::Status st = open.stream->Add(bytes);
    received_[entry] += bytes.size();
    const zip::ByteRange& range = directory_.ranges[entry];
    if (st && received_[entry] >= range.end - range.begin) {
      st = open.stream->Finish();
      if (st && kFlush) open.file.StartWriteBack();
      if (st) {
        open_.erase(it);
        return st;
      }
    }
    if (st || open.writeFailed) return st;
    return contentError(directory_.entries[entry].name, st.error());
  }

  // What is wrong with an entry's bytes names the archive and the entry.
  base::Error contentError(const std::string& name,
                           const base::Error& error) const {
    const std::string quoted = base::text::Quote(name);
    if (error.message().find(quoted) != std::string::npos)
      return archiveError(url_, error.message());
    return archiveError(url_, quoted + ": " + error.message());
  }

  std::string url_;
  const zip::Directory& directory_;
  zip::FetchRouter router_;
  std::string folder_;
  std::vector<std::string>& fetched_;
  progress::Display& display_;
  std::vector<uint64_t> received_;
  std::unordered_map<size_t, Open> open_;
};

}  // namespace

bool CanFetchChanges(const MinecraftClient& latestVersion, bool recorded) {
  return recorded && latestVersion.DirectoryOffset &&
         latestVersion.DirectorySize &&
         !latestVersion.DirectorySha256.empty() &&
         *latestVersion.DirectoryOffset >= 0 &&
         *latestVersion.DirectorySize > 0;
}

base::Result<std::optional<FetchedChanges>> FetchChanges(
    const std::string& pathToFolder, const MinecraftClient& latestVersion,
    AdoptedDownload* whole) {
  const std::string& url = latestVersion.UrlUpgrade;
  const uint64_t offset = static_cast<uint64_t>(*latestVersion.DirectoryOffset);
  const uint64_t size = static_cast<uint64_t>(*latestVersion.DirectorySize);

  // The directory, exactly as the document pins it, at a transfer's pace:
  // it may be large and the line slow. A server that answers with the whole
  // archive has given the whole download.
  DirectorySink directorySink(size);
  auto got = http::GetRanges(url, {{offset, offset + size - 1}}, directorySink,
                             http::Pace::kLowSpeed,
                             whole ? &whole->handler() : nullptr);
  if (!got) return got.error();
  if (*got != http::RangesOutcome::kFetched)
    return std::optional<FetchedChanges>();
  crypto::Sha256 sha;
  sha.Update(directorySink.bytes_);
  const std::string digest = sha.HexDigest();
  if (digest != latestVersion.DirectorySha256) {
    return archiveError(url, "central directory: sha256 " +
                                 latestVersion.DirectorySha256 + " expected, " +
                                 digest + " received");
  }
  FetchedChanges changes;
  auto directory = zip::ParseDirectory(directorySink.bytes_, offset);
  if (!directory) return archiveError(url, directory.error().message());
  changes.directory = std::move(*directory);
  directorySink.bytes_ = {};
  changes.fetched.resize(changes.directory.entries.size());

  changes.current.resize(changes.directory.entries.size());
  const std::vector<size_t> wanted =
      entriesToFetch(changes.directory, latestVersion, pathToFolder, changes);

  // A folder of the updater's own for the fetched entries; what a killed
  // run left there goes first.
  const std::string folder =
      base::path::Join({pathToFolder, kEarlyStagingFolderName});
  if (auto st = fs::RemoveTree(folder); !st && !fs::IsNotFound(st.error()))
    return st.error();
  if (auto st = fs::Mkdir(folder, 0700); !st) return st.error();

  const std::vector<zip::Fetch> fetches =
      zip::PlanFetches(changes.directory, wanted);
  std::vector<http::ByteRange> ranges;
  int64_t total = 0;
  for (const zip::Fetch& f : fetches) {
    ranges.push_back({f.range.begin, f.range.end - 1});
    total += static_cast<int64_t>(f.range.end - f.range.begin);
  }
  progress::Display display(total, kDownloadProgressText,
                            progress::StandardError());
  EntriesSink sink(url, changes.directory, fetches, folder, changes.fetched,
                   display);
  base::Result<http::RangesOutcome> outcome = http::RangesOutcome::kFetched;
  if (!ranges.empty()) outcome = http::GetRanges(url, ranges, sink);
  auto drop = [&] {
    sink.Close();
    (void)fs::RemoveTree(folder);
  };
  if (!outcome) {
    drop();
    return outcome.error();
  }
  if (*outcome == http::RangesOutcome::kNoRangeSupport) {
    drop();
    return std::optional<FetchedChanges>();
  }
  if (!sink.complete(wanted)) {
    drop();
    return archiveError(url, "unexpected EOF");
  }
  base::log::Println("Update downloaded successfully.");
  return std::optional<FetchedChanges>(std::move(changes));
}

}  // namespace updater
