// Signed version documents. The signature is the document's last line, a
// YAML comment: "# quelt-signature: <base64 of the 64-byte Ed25519
// signature of every byte before this line>\n". Updaters built before it
// read a detached signature file ("<document>.sig") over the whole text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "release/document.h"

namespace release {

inline constexpr std::string_view kSignatureLinePrefix = "# quelt-signature: ";

// The raw public keys of a key list as the build setting holds it: base64
// Ed25519 public keys separated by commas (blanks around them ignored).
// "" gives none. Fails with
//   signing key "<text>" is not a base64 Ed25519 public key
base::Result<std::vector<std::string>> ParseSigningKeys(std::string_view text);

// body (a line break added when it does not end in one) with its signature
// line appended.
std::string SignDocument(std::string_view body, std::string_view secretKey);

// A signed document's parts: the signed text before the signature line and
// the raw signature. nullopt when the last line is not a signature line
// ending in a line feed (missing, malformed, or another line after it).
struct SignedDocument {
  std::string_view body;
  std::string signature;
};
std::optional<SignedDocument> SplitSignedDocument(std::string_view text);

// The signed body of text when its signature line verifies with one of
// keys; else fails, whatever is wrong with the line, with
//   version document "<documentUrl>" is not signed by a trusted key
base::Result<std::string_view> CheckSignedDocument(
    std::string_view text, const std::vector<std::string>& keys,
    std::string_view documentUrl);

// True when signatureText (one line: the base64 of the 64-byte signature,
// a final line break allowed) is one of keys' detached signature of
// document. Fails with
//   signature "<signatureUrl>" is not one line of base64 of 64 bytes
//     (kind kFormat)
//   version document "<documentUrl>" is not signed by a trusted key
base::Status CheckSignature(std::string_view document,
                            std::string_view signatureText,
                            const std::vector<std::string>& keys,
                            std::string_view documentUrl,
                            std::string_view signatureUrl);

// A signed document must pin its archive and say when it was released.
// Fails with
//   signed version document "<documentUrl>" gives no sha256
//   signed version document "<documentUrl>" gives no size
//   signed version document "<documentUrl>" gives no released
base::Status CheckSignedFields(const MinecraftClient& latest,
                               std::string_view documentUrl);

// A short name of a public key for people to compare:
// "SHA256:<base64 of its SHA-256, no padding>".
std::string KeyFingerprint(std::string_view publicKey);

}  // namespace release
