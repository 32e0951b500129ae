#include "updater/signature.h"

#include "base/text.h"
#include "crypto/crypto.h"

namespace updater {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> ParseSigningKeys(std::string_view text) {
  std::vector<std::string> keys;
  if (trimBlanks(text).empty()) return keys;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trimBlanks(text.substr(start, end - start));
    auto key = crypto::Base64Decode(item);
    if (!key || key->size() != crypto::kPublicKeyBytes) {
      return base::Error("signing key " + base::text::Quote(item) +
                         " is not a base64 Ed25519 public key");
    }
    keys.push_back(std::move(*key));
    start = end + 1;
  }
  return keys;
}

base::Status CheckSignature(std::string_view document,
                            std::string_view signatureText,
                            const std::vector<std::string>& keys,
                            std::string_view documentUrl,
                            std::string_view signatureUrl) {
  std::string_view line = signatureText;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto signature = crypto::Base64Decode(line);
  if (!signature || signature->size() != crypto::kSignatureBytes) {
    return base::Error("signature " + base::text::Quote(signatureUrl) +
                       " is not one line of base64 of 64 bytes");
  }
  for (const std::string& key : keys) {
    if (crypto::Verify(*signature, document, key)) return base::Ok();
  }
  return base::Error("version document " + base::text::Quote(documentUrl) +
                     " is not signed by a trusted key");
}

base::Status CheckPinsArchive(const MinecraftClient& latest,
                              std::string_view documentUrl) {
  const char* missing = latest.Sha256.empty() ? "sha256"
                        : !latest.Size        ? "size"
                                              : nullptr;
  if (missing == nullptr) return base::Ok();
  return base::Error("signed version document " +
                     base::text::Quote(documentUrl) + " gives no " + missing);
}

}  // namespace updater
