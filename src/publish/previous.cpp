#include "publish/previous.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "publish/digest_file.h"
#include "publish/release_folder.h"
#include "release/signature.h"
#include "zip/zip.h"

namespace publish {
namespace {

// Which keys were tried, and what to do next, for a signature that does
// not verify: the author may have picked the wrong key file.
struct Trusted {
  const std::vector<std::string>& keys;
  const std::string& name;
  const std::string& hint;
};

base::Error doesNotVerify(const std::string& documentPath, const Trusted& t) {
  std::string fingerprints;
  for (const std::string& key : t.keys) {
    if (!fingerprints.empty()) fingerprints += ", ";
    fingerprints += release::KeyFingerprint(key);
  }
  return base::Error("version document " + base::text::Quote(documentPath) +
                     " does not verify with " + t.name + " (" + fingerprints +
                     "): it was signed with another key, or changed after "
                     "signing" +
                     t.hint);
}

// The signed text of the document, or the whole text when there are no keys
// to check it with.
base::Result<std::string> signedText(const std::string& documentPath,
                                     const std::string& text,
                                     const Trusted& trusted) {
  const std::vector<std::string>& keys = trusted.keys;
  if (keys.empty()) return text;
  if (release::SplitSignedDocument(text)) {
    auto body = release::CheckSignedDocument(text, keys, documentPath);
    if (!body) return doesNotVerify(documentPath, trusted);
    return std::string(*body);
  }
  // Made before the signature moved into the document.
  const std::string signaturePath = documentPath + ".sig";
  auto signature = platform::fs::ReadFile(signaturePath);
  if (!signature) return signature.error();
  if (auto st = release::CheckSignature(text, *signature, keys, documentPath,
                                        signaturePath);
      !st) {
    if (st.error().kind() == base::ErrorKind::kFormat) return st.error();
    return doesNotVerify(documentPath, trusted);
  }
  return text;
}

base::Result<PreviousRelease> read(const std::string& dir,
                                   const Trusted& trusted) {
  const std::string documentPath = DocumentPathIn(dir);
  auto text = platform::fs::ReadFile(documentPath);
  if (!text) return text.error();
  auto checked = signedText(documentPath, *text, trusted);
  if (!checked) return checked.error();
  auto folder = ReadReleaseFolder(dir, *checked);
  if (!folder) return folder.error();
  const release::MinecraftClient& document = folder->document;
  if (document.Sha256.empty() || !document.Size) {
    return base::Error(documentPath + " gives no sha256 or size");
  }
  if (auto st = CheckFileDigest(folder->archivePath, document); !st)
    return st.error();

  PreviousRelease previous{std::move(folder->document), {}};
  auto archive = zip::Archive::Open(folder->archivePath);
  if (!archive) return archive.error();
  previous.entries.reserve(archive->entries().size());
  for (const zip::Entry& e : archive->entries()) {
    std::string entryName = e.name;
    std::replace(entryName.begin(), entryName.end(), '\\', '/');
    previous.entries.push_back(std::move(entryName));
  }
  return previous;
}

}  // namespace

base::Result<PreviousRelease> ReadPrevious(
    const std::string& dir, const std::vector<std::string>& publicKeys,
    const std::string& keysName, const std::string& hint) {
  auto previous = read(dir, {publicKeys, keysName, hint});
  if (!previous) {
    return base::Error("previous release " + dir + ": " +
                       previous.error().message());
  }
  return previous;
}

}  // namespace publish
