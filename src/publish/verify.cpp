#include "publish/verify.h"

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "publish/archive_check.h"
#include "publish/digest_file.h"
#include "publish/keys.h"
#include "publish/release_folder.h"
#include "publish/removals.h"
#include "release/signature.h"
#include "release/time.h"

namespace publish {
namespace {

// The signed text, after checking the signature line and any ".sig".
base::Result<std::string> checkSigned(const std::string& documentPath,
                                      const std::string& text,
                                      const std::vector<std::string>& keys) {
  auto body = release::CheckSignedDocument(text, keys, documentPath);
  if (!body) return body.error();
  const std::string signaturePath = documentPath + ".sig";
  auto info = platform::fs::Stat(signaturePath);
  if (info && info->kind != platform::fs::Kind::kMissing) {
    auto signature = platform::fs::ReadFile(signaturePath);
    if (!signature) return signature.error();
    if (auto st = release::CheckSignature(text, *signature, keys, documentPath,
                                          signaturePath);
        !st) {
      return st.error();
    }
  }
  return std::string(*body);
}

}  // namespace

base::Result<VerifySummary> Verify(const std::string& dir,
                                   const std::string& publicKeys) {
  const std::string documentPath = DocumentPathIn(dir);
  auto text = platform::fs::ReadFile(documentPath);
  if (!text) return text.error();

  VerifySummary summary;
  std::vector<std::string> keys;
  if (!publicKeys.empty()) {
    auto read = ReadPublicKeys(publicKeys);
    if (!read) return read.error();
    keys = std::move(*read);
  }
  std::string checked = *text;
  if (!keys.empty()) {
    auto body = checkSigned(documentPath, *text, keys);
    if (!body) return body.error();
    checked = std::move(*body);
    summary.signatureChecked = true;
  }
  auto folder = ReadReleaseFolder(dir, checked);
  if (!folder) return folder.error();
  const release::MinecraftClient* document = &folder->document;
  const std::string& archivePath = folder->archivePath;
  if (!keys.empty()) {
    if (auto st = release::CheckSignedFields(*document, documentPath); !st)
      return st.error();
  } else if (document->Sha256.empty() || !document->Size) {
    return base::Error(documentPath + " gives no sha256 or size");
  }
  if (document->Expires && release::Now() > *document->Expires) {
    return base::Error("version document expired at " +
                       release::FormatTime(*document->Expires));
  }

  if (auto st = CheckFileDigest(archivePath, *document); !st) return st.error();
  if (auto st = CheckDirectoryDigest(archivePath, *document); !st)
    return st.error();
  auto facts = CheckArchive(archivePath, document->DirectorySha256.empty()
                                             ? EntryDigests::kCheckGiven
                                             : EntryDigests::kRequired);
  if (!facts) return facts.error();
  if (document->UpdaterVersion) {
    // The announced updater program lies beside the archive.
    auto updater = ArchiveName(document->UpdaterUrl);
    if (!updater) return updater.error();
    if (auto st = CheckFileDigest(
            base::path::Join({dir, *updater}),
            {document->UpdaterSha256, document->UpdaterSize}, "updater");
        !st) {
      return st.error();
    }
    summary.updaterVersion = document->UpdaterVersion;
  }

  summary.version = document->Version;
  summary.entries = facts->entries;
  summary.contentBytes = facts->contentBytes;
  summary.archiveBytes = static_cast<uint64_t>(*document->Size);
  summary.removedPaths = document->Files.size();
  summary.released = document->Released;
  summary.expires = document->Expires;
  return summary;
}

}  // namespace publish
