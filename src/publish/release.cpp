#include "publish/release.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "crypto/crypto.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "publish/keys.h"
#include "publish/output.h"
#include "publish/previous.h"
#include "publish/removals.h"
#include "publish/tree.h"
#include "publish/updater_program.h"
#include "release/document.h"
#include "release/own_names.h"
#include "release/signature.h"
#include "release/time.h"
#include "zip/writer.h"

namespace publish {
namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

stdfs::path fsPath(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

// An output folder inside the tree would be packed into the next release.
base::Status outsideTree(const std::string& out, const std::string& tree) {
  std::error_code ec;
  const auto outPath = stdfs::weakly_canonical(fsPath(out), ec);
  const auto treePath = stdfs::weakly_canonical(fsPath(tree), ec);
  const auto relative = outPath.lexically_relative(treePath);
  if (!ec && !relative.empty() && *relative.begin() != "..") {
    return base::Error("the output folder " + out + " lies inside the tree " +
                       tree);
  }
  return base::Ok();
}

// A release goes into a folder of its own: writing over the previous one
// would lose the release the next one is checked against.
base::Status emptyOrMissing(const std::string& out) {
  auto info = fs::LinkStat(out);
  if (!info || info->kind == fs::Kind::kMissing) return base::Ok();
  if (info->kind != fs::Kind::kFolder || info->link)
    return base::Error("the output folder " + out + " is not a folder");
  auto names = fs::ListFolder(out);
  if (!names || !names->empty()) {
    return base::Error("the output folder " + out +
                       " is not empty: each release goes into a new folder");
  }
  return base::Ok();
}

// When this release is stamped: now, strictly after the previous release.
// A clock a moment behind it (the previous release made in the same second)
// is waited out; one up to a day behind is refused, since players' updaters
// would hold the previous release against this one. A previous release more
// than a day ahead of the clock is one players refuse or pass over: it does
// not count.
base::Result<int64_t> releaseTime(const release::MinecraftClient* previous,
                                  const std::function<int64_t()>& clock) {
  constexpr int64_t kWaitSeconds = 2;
  for (;;) {
    const int64_t now = clock ? clock() : release::Now();
    if (previous == nullptr || !previous->Released ||
        now > *previous->Released ||
        *previous->Released - now > release::kClockSlackSeconds) {
      return now;
    }
    if (*previous->Released - now >= kWaitSeconds) {
      return base::Error("this computer's clock (" + release::FormatTime(now) +
                         ") is earlier than the previous release (released " +
                         release::FormatTime(*previous->Released) +
                         "); set the clock right");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

base::Result<ReleaseSummary> Release(const ReleaseOptions& options) {
  if (options.first == !options.previous.empty()) {
    return base::Error(options.first
                           ? "--first and --previous exclude each other"
                           : "a release needs --previous PREV_DIR (the "
                             "release before it), or --first for a pack's "
                             "first release");
  }
  auto archiveName = ArchiveName(options.url);
  if (!archiveName) return archiveName.error();
  std::string secretKey;
  if (!options.keyFile.empty()) {
    auto key = ReadSecretKey(options.keyFile);
    if (!key) return key.error();
    secretKey = std::move(*key);
  }
  if (auto st = emptyOrMissing(options.out); !st) return st.error();
  if (auto st = outsideTree(options.out, options.tree); !st) return st.error();
  auto tree = ReadTree(options.tree);
  if (!tree) return tree.error();

  release::MinecraftClient document;
  document.Version = options.version;
  document.ForgeVersion = options.forge;
  document.UrlUpgrade = options.url;
  document.FilesInGameFolder = true;
  std::optional<PreviousRelease> previous;
  if (!options.previous.empty()) {
    std::vector<std::string> keys;
    std::string keysName, hint;
    if (!options.previousPublicKeys.empty()) {
      auto read = ReadPublicKeys(options.previousPublicKeys);
      if (!read) return read.error();
      keys = std::move(*read);
      keysName = "--previous-public-key " + options.previousPublicKeys;
    } else if (!secretKey.empty()) {
      keys.push_back(crypto::PublicKeyOf(secretKey));
      keysName = "the key file " + options.keyFile;
      hint =
          "; after a key change, give the key it was signed with as "
          "--previous-public-key";
    }
    auto read = ReadPrevious(options.previous, keys, keysName, hint);
    if (!read) return read.error();
    previous = std::move(*read);
    if (previous->document.Version == options.version) {
      return base::Error("--version " + std::to_string(options.version) +
                         " is the previous release's version: players on it "
                         "would never get this release");
    }
    if (previous->document.UrlUpgrade == options.url) {
      return base::Error("--url " + options.url +
                         " is the previous release's; each release needs a "
                         "new address: players resuming or updating by ranges "
                         "would mix two archives");
    }
    auto removed = RemovedPaths(*previous, *tree);
    if (!removed) return removed.error();
    document.Files = std::move(*removed);
  }
  auto updater =
      AnnounceUpdater(options.updater, previous ? &previous->document : nullptr,
                      options.previous, document);
  if (!updater) return updater.error();
  auto released =
      releaseTime(previous ? &previous->document : nullptr, options.clock);
  if (!released) return released.error();
  document.Released = *released;
  std::optional<int64_t> previousInFuture;
  if (previous && previous->document.Released &&
      *previous->document.Released - *released > release::kClockSlackSeconds)
    previousInFuture = previous->document.Released;
  if (options.expiresDays) {
    document.Expires = *released + *options.expiresDays * 86400;
  }
  previous.reset();

  if (auto made = platform::fs::MkdirAll(options.out, 0777); !made) {
    return made.error();
  }
  ReleaseSummary summary;
  summary.archivePath = base::path::Join({options.out, *archiveName});
  summary.documentPath =
      base::path::Join({options.out, release::kDocumentName});
  Outputs outputs;

  std::vector<zip::NewEntry> entries;
  entries.reserve(tree->size());
  uint64_t total = 0;
  for (TreeEntry& e : *tree) {
    if (!e.name.ends_with('/')) {
      if (auto stamp = fs::StampOf(e.path)) total += stamp->size;
      ++summary.files;
    }
    entries.push_back({std::move(e.name), std::move(e.path)});
  }
  tree->clear();
  tree->shrink_to_fit();
  progress::Display display(static_cast<int64_t>(total), "Packing release...",
                            progress::StandardError());
  crypto::Sha256 sha;
  zip::WriteOptions writeOptions;
  writeOptions.onOutput = [&sha](std::string_view bytes) { sha.Update(bytes); };
  writeOptions.onEntry = [&display](uint64_t bytes) {
    if (bytes > 0) display.Add(static_cast<int64_t>(bytes));
  };
  base::Result<zip::WriteSummary> written = base::Error("");
  if (auto st = outputs.Write(summary.archivePath,
                              [&](platform::fs::File& file) -> base::Status {
                                written = zip::WriteArchive(file, entries,
                                                            writeOptions);
                                if (!written) return written.error();
                                return base::Ok();
                              });
      !st) {
    return st.error();
  }
  summary.entries = written->entries;
  summary.contentBytes = written->contentBytes;
  summary.archiveBytes = written->archiveBytes;

  document.Sha256 = sha.HexDigest();
  document.Size = static_cast<int64_t>(written->archiveBytes);
  if (written->directorySize != 0 && !written->directorySha256.empty()) {
    document.DirectoryOffset = static_cast<int64_t>(written->directoryOffset);
    document.DirectorySize = static_cast<int64_t>(written->directorySize);
    document.DirectorySha256 = written->directorySha256;
  }
  if (*updater) {
    summary.updaterPath = base::path::Join({options.out, (*updater)->name});
    summary.updaterVersion = *document.UpdaterVersion;
    summary.updaterCarried = options.updater.empty();
    auto program = platform::fs::ReadFile((*updater)->source);
    if (!program) return program.error();
    if (auto st = outputs.Write(summary.updaterPath, *program); !st)
      return st.error();
  }
  summary.removedPaths = document.Files.size();
  summary.released = *document.Released;
  summary.previousInFuture = previousInFuture;
  summary.expires = document.Expires;
  auto text = release::EncodeVersionDocument(document);
  if (!text) return text.error();
  if (!secretKey.empty()) {
    *text = release::SignDocument(*text, secretKey);
    summary.keyFingerprint =
        release::KeyFingerprint(crypto::PublicKeyOf(secretKey));
    // For updaters built before the signature line: the same document,
    // signed whole.
    summary.signaturePath = summary.documentPath + ".sig";
    std::string line =
        crypto::Base64Encode(crypto::Sign(*text, secretKey)) + "\n";
    if (auto st = outputs.Write(summary.signaturePath, line); !st)
      return st.error();
  }
  // The document goes last: whoever sees it finds its archive.
  if (auto st = outputs.Write(summary.documentPath, *text); !st)
    return st.error();
  outputs.Done();
  return summary;
}

}  // namespace publish
