#include "updater/fetch_changes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "http/http.h"
#include "http/ranges.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "release/own_names.h"
#include "updater/constants.h"
#include "updater/install_plan.h"
#include "updater/installed_index.h"
#include "updater/journal.h"
#include "updater/kept_fetch.h"
#include "updater/worker_pool.h"
#include "zip/entry_stream.h"
#include "zip/fetch_plan.h"

namespace updater {
namespace {

namespace fs = platform::fs;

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
  void OnRangeHead(size_t, const http::ResponseHead& head) override {
    validator_ = head.validator;
  }
  std::string bytes_;
  std::string validator_;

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

// What the look at a file entry's target found.
enum class Look : uint8_t {
  kFolder,          // a folder entry: not looked at
  kWanted,          // the target lacks the entry's content
  kCurrent,         // the target holds it, under the entry's name as written
  kCurrentCleaned,  // the same, under the name once cleaned
};

// Whether the target of a file entry holds its content (then its stamp goes
// to current).
Look lookAt(const zip::Entry& entry, const std::string& pathToFolder,
            const std::vector<fs::FileKey>& listed, const InstalledIndex& index,
            std::optional<fs::FileStamp>& current) {
  std::string name = entry.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  name = base::path::Clean(base::path::Flavor::kPosix, name);
  // A name the installation refuses is left to it to refuse.
  if (entry.sha256.empty() || !StaysInside(entry.name) ||
      release::IsOwnName(name, kIgnoreCase)) {
    return Look::kWanted;
  }
  const std::string target = base::path::Join({pathToFolder, name});
  auto stamp = fs::StampOf(target);
  // A listed path that is this file stays when the entry keeps it; on a
  // volume that ignores case it may be the old name of a renamed entry,
  // which the file must not keep.
  if (!stamp || stamp->size != entry.uncompressedSize ||
      (std::find(listed.begin(), listed.end(), stamp->key) != listed.end() &&
       !fs::HasName(target))) {
    return Look::kWanted;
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
  if (digest != entry.sha256) return Look::kWanted;
  current = *stamp;
  return name == entry.name ? Look::kCurrent : Look::kCurrentCleaned;
}

// Which file entries the game folder lacks; the others go to current, and
// the folder entries above a current file to folderThere: a file found
// there through a folder's path shows that folder there too, so the
// installation need not look at each of the release's folders again.
// The targets are looked at on a few workers: each look waits on the file
// system (and hashes a file the index does not vouch for).
base::Result<std::vector<size_t>> entriesToFetch(
    const zip::Directory& directory, const MinecraftClient& latestVersion,
    const std::string& pathToFolder, FetchedChanges& changes) {
  const InstalledIndex index = ReadInstalledIndex(pathToFolder);
  const std::vector<fs::FileKey> listed =
      listedKeys(latestVersion, pathToFolder);
  const std::vector<zip::Entry>& entries = directory.entries;
  // Each job writes only its own entries' places.
  std::vector<Look> looks(entries.size(), Look::kFolder);
  constexpr size_t kBatch = 64;
  auto look = [&](size_t, size_t batch) -> base::Status {
    const size_t end = std::min(entries.size(), (batch + 1) * kBatch);
    for (size_t i = batch * kBatch; i < end; ++i) {
      const std::string& name = entries[i].name;
      if (!name.empty() && name.back() == '/') continue;
      looks[i] =
          lookAt(entries[i], pathToFolder, listed, index, changes.current[i]);
    }
    return base::Ok();
  };
  if (auto st = RunInOrder((entries.size() + kBatch - 1) / kBatch,
                           StagingWorkers(), look);
      !st) {
    return st.error();
  }

  std::vector<size_t> wanted;
  // The folders of current files whose names need no cleaning, as views of
  // those names (the directory outlives them).
  std::unordered_set<std::string_view> holding;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (looks[i] == Look::kWanted) wanted.push_back(i);
    if (looks[i] != Look::kCurrent) continue;
    const std::string_view name(entries[i].name);
    for (size_t end = name.rfind('/');
         end != std::string_view::npos && end > 0 &&
         holding.insert(name.substr(0, end)).second;
         end = name.rfind('/', end - 1)) {
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (looks[i] != Look::kFolder) continue;
    const std::string_view folder(entries[i].name);
    changes.folderThere[i] =
        holding.contains(folder.substr(0, folder.size() - 1));
  }
  return wanted;
}

// Unpacks the entries' ranges as they arrive, each into its file in the
// kept folder; counts every byte on the display. Each entry's range bytes
// go first to its part file, so that a run cut off continues where it
// stopped. An entry is finished (checked, closed, its part removed) with its
// last byte.
class EntriesSink : public http::RangeSink {
 public:
  EntriesSink(std::string url, const zip::Directory& directory, KeptFetch& kept,
              std::vector<std::string>& fetched)
      : url_(std::move(url)),
        directory_(directory),
        kept_(kept),
        fetched_(fetched),
        received_(directory.entries.size()) {}

  // Continues entry from the have bytes of its range kept by an earlier
  // run: they are unpacked again (no network); false, with nothing kept,
  // when they do not unpack.
  bool Resume(size_t entry, uint64_t have) {
    if (!open(entry, false)) return forget(entry);
    bool unpacked = true;
    {
      auto part = fs::OpenRead(kept_.PartPath(entry));
      std::string buffer(std::min<uint64_t>(have, 1 << 20), '\0');
      Open& o = open_.at(entry);
      for (uint64_t done = 0; unpacked && done < have;) {
        auto n =
            part ? part->Read(buffer.data(),
                              std::min<uint64_t>(buffer.size(), have - done))
                 : base::Result<size_t>(part.error());
        unpacked =
            n && *n > 0 && o.stream->Add(std::string_view(buffer.data(), *n));
        if (unpacked) done += *n;
      }
    }  // closed before anything is removed or appended to
    auto part = fs::OpenAppend(kept_.PartPath(entry));
    if (!unpacked || !part) return forget(entry);
    open_.at(entry).part = std::move(*part);
    received_[entry] = have;
    return true;
  }

  // The fetches to make, once the entries are resumed; the display counts
  // their bytes.
  void Start(const std::vector<zip::Fetch>& fetches,
             progress::Display& display) {
    display_ = &display;
    router_.emplace(fetches, [this](size_t entry, std::string_view bytes) {
      return add(entry, bytes);
    });
  }

  base::Status OnRangeBytes(size_t index, std::string_view bytes) override {
    if (!bytes.empty()) display_->Add(static_cast<int64_t>(bytes.size()));
    return router_->Add(index, bytes);
  }
  void OnRangeHead(size_t, const http::ResponseHead& head) override {
    validator_ = head.validator;
  }

  // Closes the files of entries not finished: their range bytes stay for
  // the next run, their unfinished content goes. An entry whose bytes were
  // wrong keeps nothing.
  void Close() {
    for (auto& [entry, o] : open_) {
      o.out.Close();
      o.part.Close();
      (void)fs::Remove(kept_.EntryPath(entry));
      if (entry == bad_) (void)fs::Remove(kept_.PartPath(entry));
      fetched_[entry].clear();
    }
    open_.clear();
  }

  // Every entry asked for was finished.
  bool complete(const std::vector<size_t>& wanted) const {
    return std::all_of(wanted.begin(), wanted.end(), [&](size_t entry) {
      return !fetched_[entry].empty() && !open_.contains(entry);
    });
  }
  // The server's strong validator, from the answers' heads.
  const std::string& validator() const { return validator_; }

 private:
  struct Open {
    fs::File out, part;
    std::unique_ptr<zip::EntryStream> stream;
    bool writeFailed;  // the error is the file's, not the content's
  };

  // Opens the entry's content file anew, and its part file anew when
  // fresh (Resume opens a kept one itself).
  base::Status open(size_t entry, bool fresh) {
    const std::string path = kept_.EntryPath(entry);
    (void)fs::Remove(path);
    auto out = fs::CreateNew(path, 0666);
    if (!out) return out.error();
    fs::File part;
    if (fresh) {
      (void)fs::Remove(kept_.PartPath(entry));
      auto made = fs::CreateNew(kept_.PartPath(entry), 0600);
      if (!made) return made.error();
      part = std::move(*made);
    }
    fetched_[entry] = path;
    auto it = open_
                  .emplace(entry, Open{std::move(*out), std::move(part),
                                       nullptr, false})
                  .first;
    Open* o = &it->second;
    o->stream = std::make_unique<zip::EntryStream>(
        directory_.entries[entry], [o](std::string_view content) {
          base::Status written = o->out.WriteAll(content);
          o->writeFailed = !written;
          return written;
        });
    return base::Ok();
  }

  bool forget(size_t entry) {
    open_.erase(entry);
    fetched_[entry].clear();
    (void)fs::Remove(kept_.EntryPath(entry));
    (void)fs::Remove(kept_.PartPath(entry));
    return false;
  }

  base::Status add(size_t entry, std::string_view bytes) {
    auto it = open_.find(entry);
    if (it == open_.end()) {
      if (base::Status opened = open(entry, true); !opened) return opened;
      it = open_.find(entry);
    }
    Open& o = it->second;
    if (base::Status kept = o.part.WriteAll(bytes); !kept) return kept;
    base::Status st = o.stream->Add(bytes);
    received_[entry] += bytes.size();
    const zip::ByteRange& range = directory_.ranges[entry];
    if (st && received_[entry] >= range.end - range.begin) {
      st = o.stream->Finish();
      if (st && kFlush) o.out.StartWriteBack();
      if (st) {
        o.part.Close();
        (void)fs::Remove(kept_.PartPath(entry));
        open_.erase(it);
        return st;
      }
    }
    if (st || o.writeFailed) return st;
    bad_ = entry;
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
  KeptFetch& kept_;
  std::optional<zip::FetchRouter> router_;
  std::vector<std::string>& fetched_;
  progress::Display* display_ = nullptr;
  std::vector<uint64_t> received_;
  std::unordered_map<size_t, Open> open_;
  std::string validator_;
  std::optional<size_t> bad_;
};

// Hands an answer that is the whole archive to the whole download, once the
// entries' display line is ended: the download draws its own.
class WholeAfterDisplay : public http::BodyHandler {
 public:
  WholeAfterDisplay(http::BodyHandler& whole, progress::Display& display)
      : whole_(whole), display_(display) {}
  base::Status OnHead(const http::ResponseHead& head) override {
    display_.End();
    return whole_.OnHead(head);
  }
  base::Status OnChunk(std::string_view chunk) override {
    return whole_.OnChunk(chunk);
  }

 private:
  http::BodyHandler& whole_;
  progress::Display& display_;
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

  // What an earlier run of this release fetched is kept; anything else in
  // the kept folder goes.
  auto kept = KeptFetch::Open(pathToFolder, url, latestVersion.DirectorySha256);
  if (!kept) return kept.error();
  auto fallBack = [&] {
    DropFetchedEntries(pathToFolder);
    return std::optional<FetchedChanges>();
  };

  // The directory, exactly as the document pins it, at a transfer's pace:
  // it may be large and the line slow. A server that answers with the whole
  // archive has given the whole download.
  std::optional<std::string> directoryBytes = kept->Directory();
  if (!directoryBytes) {
    DirectorySink directorySink(size);
    auto got = http::GetRanges(url, {{offset, offset + size - 1}},
                               directorySink, http::Pace::kLowSpeed,
                               whole ? &whole->handler() : nullptr);
    if (!got) return got.error();
    if (*got != http::RangesOutcome::kFetched) return fallBack();
    crypto::Sha256 sha;
    sha.Update(directorySink.bytes_);
    const std::string digest = sha.HexDigest();
    if (digest != latestVersion.DirectorySha256) {
      return archiveError(url, "central directory: sha256 " +
                                   latestVersion.DirectorySha256 +
                                   " expected, " + digest + " received");
    }
    kept->KeepDirectory(directorySink.bytes_);
    kept->SetValidator(directorySink.validator_);
    directoryBytes = std::move(directorySink.bytes_);
  }
  FetchedChanges changes;
  auto directory = zip::ParseDirectory(*directoryBytes, offset);
  if (!directory) return archiveError(url, directory.error().message());
  changes.directory = std::move(*directory);
  directoryBytes.reset();
  changes.fetched.resize(changes.directory.entries.size());

  changes.current.resize(changes.directory.entries.size());
  changes.folderThere.resize(changes.directory.entries.size());
  auto toFetch =
      entriesToFetch(changes.directory, latestVersion, pathToFolder, changes);
  if (!toFetch) return toFetch.error();
  const std::vector<size_t>& wanted = *toFetch;

  // Entries an earlier run finished are taken as they are, those it cut off
  // continue from their last byte; the rest is fetched afresh.
  EntriesSink sink(url, changes.directory, *kept, changes.fetched);
  std::vector<zip::Fetch> fetches;
  std::vector<size_t> fresh;
  for (size_t entry : wanted) {
    if (kept->Finished(entry, changes.directory.entries[entry])) {
      changes.fetched[entry] = kept->EntryPath(entry);
      continue;
    }
    const zip::ByteRange& range = changes.directory.ranges[entry];
    const uint64_t have = kept->PartBytes(entry, range.end - range.begin);
    if (have > 0 && sink.Resume(entry, have)) {
      fetches.push_back({{range.begin + have, range.end},
                         {{entry, 0, range.end - range.begin - have}}});
      continue;
    }
    fresh.push_back(entry);
  }
  const bool continued = !fetches.empty();
  for (zip::Fetch& f : zip::PlanFetches(changes.directory, fresh))
    fetches.push_back(std::move(f));
  std::vector<http::ByteRange> ranges;
  int64_t total = 0;
  for (const zip::Fetch& f : fetches) {
    ranges.push_back({f.range.begin, f.range.end - 1});
    total += static_cast<int64_t>(f.range.end - f.range.begin);
  }
  progress::Display display(total, kDownloadProgressText,
                            progress::StandardError());
  sink.Start(fetches, display);
  std::optional<WholeAfterDisplay> wholeAfter;
  if (whole) wholeAfter.emplace(whole->handler(), display);
  base::Result<http::RangesOutcome> outcome = http::RangesOutcome::kFetched;
  if (!ranges.empty()) {
    outcome = http::GetRanges(url, ranges, sink, http::Pace::kLowSpeed,
                              wholeAfter ? &*wholeAfter : nullptr,
                              continued ? kept->validator() : "");
  }
  // A later answer's validator serves the next run's continuation.
  if (!sink.validator().empty()) kept->SetValidator(sink.validator());
  if (!outcome) {
    display.End();
    sink.Close();
    return outcome.error();
  }
  if (*outcome != http::RangesOutcome::kFetched) {
    display.End();
    sink.Close();
    return fallBack();
  }
  if (!sink.complete(wanted)) {
    display.End();
    sink.Close();
    return archiveError(url, "unexpected EOF");
  }
  base::log::Println("Update downloaded successfully.");
  return std::optional<FetchedChanges>(std::move(changes));
}

}  // namespace updater
