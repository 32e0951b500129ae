#include "publish/verify.h"

#include <array>

#include "base/path.h"
#include "platform/fs.h"
#include "publish/archive_check.h"
#include "publish/removals.h"
#include "updater/archive_digest.h"
#include "updater/signature.h"
#include "updater/version_record.h"

namespace publish {
namespace {

// Reads the archive once, through the same check the download makes.
base::Status checkDigest(const std::string& path,
                         const updater::MinecraftClient& release) {
  auto digest = updater::ArchiveDigest::For(
      path, updater::ExpectedArchive{release.Sha256, release.Size});
  if (!digest) return digest.error();
  auto file = platform::fs::OpenRead(path);
  if (!file) return file.error();
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto st = digest->Add(std::string_view(buffer.data(), *n)); !st)
      return st;
  }
  return digest->Finish();
}

}  // namespace

base::Result<VerifySummary> Verify(const std::string& dir,
                                   const std::string& publicKeys) {
  const std::string documentPath =
      base::path::Join({dir, "latest-version.yml"});
  auto text = platform::fs::ReadFile(documentPath);
  if (!text) return text.error();

  VerifySummary summary;
  auto keys = updater::ParseSigningKeys(publicKeys);
  if (!keys) return keys.error();
  if (!keys->empty()) {
    const std::string signaturePath = documentPath + ".sig";
    auto signature = platform::fs::ReadFile(signaturePath);
    if (!signature) return signature.error();
    if (auto st = updater::CheckSignature(*text, *signature, *keys,
                                          documentPath, signaturePath);
        !st) {
      return st.error();
    }
    summary.signatureChecked = true;
  }
  auto release = updater::DecodeMinecraftClient(*text);
  if (!release) {
    return base::Error(documentPath + ": " + release.error().message());
  }
  if (auto st = updater::CheckPinsArchive(*release, documentPath); !st)
    return st.error();

  auto name = ArchiveName(release->UrlUpgrade);
  if (!name) return name.error();
  const std::string archivePath = base::path::Join({dir, *name});
  if (auto st = checkDigest(archivePath, *release); !st) return st.error();
  auto checked = CheckArchive(archivePath);
  if (!checked) return checked.error();

  summary.version = release->Version;
  summary.entries = checked->entries;
  summary.contentBytes = checked->contentBytes;
  summary.archiveBytes = static_cast<uint64_t>(*release->Size);
  summary.removedPaths = release->Files.size();
  return summary;
}

}  // namespace publish
