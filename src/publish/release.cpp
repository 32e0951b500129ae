#include "publish/release.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/path.h"
#include "crypto/crypto.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "publish/document.h"
#include "publish/keys.h"
#include "publish/output.h"
#include "publish/removals.h"
#include "publish/tree.h"
#include "zip/writer.h"

namespace publish {
namespace {

constexpr const char* kDocumentName = "latest-version.yml";

base::Status writeFile(const std::string& path, std::string_view text) {
  auto file = platform::fs::CreateTruncate(path, 0666);
  if (!file) return file.error();
  return file->WriteAll(text);
}

// An output folder inside the tree would be packed into the next release.
base::Status outsideTree(const std::string& out, const std::string& tree) {
  std::error_code ec;
  const auto outPath = std::filesystem::weakly_canonical(FsPath(out), ec);
  const auto treePath = std::filesystem::weakly_canonical(FsPath(tree), ec);
  const auto relative = outPath.lexically_relative(treePath);
  if (!ec && !relative.empty() && *relative.begin() != "..") {
    return base::Error("the output folder " + out + " lies inside the tree " +
                       tree);
  }
  return base::Ok();
}

}  // namespace

base::Result<ReleaseSummary> Release(const ReleaseOptions& options) {
  auto archiveName = ArchiveName(options.url);
  if (!archiveName) return archiveName.error();
  std::string secretKey;
  if (!options.keyFile.empty()) {
    auto key = ReadSecretKey(options.keyFile);
    if (!key) return key.error();
    secretKey = std::move(*key);
  }
  if (auto st = outsideTree(options.out, options.tree); !st) return st.error();
  auto tree = ReadTree(options.tree);
  if (!tree) return tree.error();

  updater::MinecraftClient release;
  release.Version = options.version;
  release.ForgeVersion = options.forge;
  release.UrlUpgrade = options.url;
  if (!options.previous.empty()) {
    auto removed = RemovedPaths(options.previous, *tree);
    if (!removed) return removed.error();
    release.Files = std::move(*removed);
  }
  if (auto made = platform::fs::MkdirAll(options.out, 0777); !made) {
    return made.error();
  }

  ReleaseSummary summary;
  summary.archivePath = base::path::Join({options.out, *archiveName});
  summary.documentPath = base::path::Join({options.out, kDocumentName});
  StagedOutputs staged;

  std::vector<zip::NewEntry> entries;
  entries.reserve(tree->size());
  uint64_t total = 0;
  for (TreeEntry& e : *tree) {
    entries.push_back({std::move(e.name), std::move(e.path)});
  }
  for (const zip::NewEntry& e : entries) {
    if (e.name.ends_with('/')) continue;
    std::error_code ec;
    total += std::filesystem::file_size(FsPath(e.path), ec);
  }
  progress::Display display(static_cast<int64_t>(total), "Packing release...",
                            progress::StandardError());
  crypto::Sha256 sha;
  zip::WriteOptions writeOptions;
  writeOptions.onOutput = [&sha](std::string_view bytes) { sha.Update(bytes); };
  writeOptions.onEntry = [&display](uint64_t bytes) {
    if (bytes > 0) display.Add(static_cast<int64_t>(bytes));
  };
  auto written = zip::WriteArchive(staged.Stage(summary.archivePath), entries,
                                   writeOptions);
  if (!written) return written.error();
  summary.entries = written->entries;
  summary.contentBytes = written->contentBytes;
  summary.archiveBytes = written->archiveBytes;

  release.Sha256 = sha.HexDigest();
  release.Size = static_cast<int64_t>(written->archiveBytes);
  summary.removedPaths = release.Files.size();
  auto document = DocumentText(release);
  if (!document) return document.error();
  const std::string signaturePath = summary.documentPath + ".sig";
  if (!secretKey.empty()) {
    summary.signaturePath = signaturePath;
    std::string line =
        crypto::Base64Encode(crypto::Sign(*document, secretKey)) + "\n";
    if (auto st = writeFile(staged.Stage(signaturePath), line); !st)
      return st.error();
  }
  // The document goes last: whoever sees it finds its archive and signature.
  if (auto st = writeFile(staged.Stage(summary.documentPath), *document); !st)
    return st.error();
  if (auto st = staged.Commit(); !st) return st.error();
  // An earlier release's signature does not fit this document.
  if (secretKey.empty()) {
    if (auto st = RemoveIfPresent(signaturePath); !st) return st.error();
  }
  return summary;
}

}  // namespace publish
