#include "release/signature.h"

#include "base/text.h"
#include "crypto/crypto.h"

namespace release {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool verifiesWithAny(std::string_view signature, std::string_view message,
                     const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (crypto::Verify(signature, message, key)) return true;
  }
  return false;
}

base::Error notSigned(std::string_view documentUrl) {
  return base::Error("version document " + base::text::Quote(documentUrl) +
                     " is not signed by a trusted key");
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

std::string SignDocument(std::string_view body, std::string_view secretKey) {
  std::string text(body);
  if (!text.empty() && text.back() != '\n') text += '\n';
  const std::string signature = crypto::Sign(text, secretKey);
  text += kSignatureLinePrefix;
  text += crypto::Base64Encode(signature);
  text += '\n';
  return text;
}

std::optional<SignedDocument> SplitSignedDocument(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  const size_t lastBreak = text.size() < 2 ? std::string_view::npos
                                           : text.rfind('\n', text.size() - 2);
  const size_t start = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
  std::string_view line = text.substr(start, text.size() - 1 - start);
  if (!line.starts_with(kSignatureLinePrefix)) return std::nullopt;
  line.remove_prefix(kSignatureLinePrefix.size());
  auto signature = crypto::Base64Decode(line);
  if (!signature || signature->size() != crypto::kSignatureBytes)
    return std::nullopt;
  return SignedDocument{text.substr(0, start), std::move(*signature)};
}

base::Result<std::string_view> CheckSignedDocument(
    std::string_view text, const std::vector<std::string>& keys,
    std::string_view documentUrl) {
  auto parts = SplitSignedDocument(text);
  if (!parts || !verifiesWithAny(parts->signature, parts->body, keys))
    return notSigned(documentUrl);
  return parts->body;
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
    return base::Error(base::ErrorKind::kFormat,
                       "signature " + base::text::Quote(signatureUrl) +
                           " is not one line of base64 of 64 bytes");
  }
  if (verifiesWithAny(*signature, document, keys)) return base::Ok();
  return notSigned(documentUrl);
}

base::Status CheckSignedFields(const MinecraftClient& latest,
                               std::string_view documentUrl) {
  const char* missing = latest.Sha256.empty() ? "sha256"
                        : !latest.Size        ? "size"
                        : !latest.Released    ? "released"
                                              : nullptr;
  if (missing == nullptr) return base::Ok();
  return base::Error("signed version document " +
                     base::text::Quote(documentUrl) + " gives no " + missing);
}

std::string KeyFingerprint(std::string_view publicKey) {
  crypto::Sha256 sha;
  sha.Update(publicKey);
  const std::string hex = sha.HexDigest();
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string text = crypto::Base64Encode(raw);
  while (text.ends_with('=')) text.pop_back();
  return "SHA256:" + text;
}

}  // namespace release
