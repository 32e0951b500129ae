// Signed version documents: the keys a build trusts and the check of a
// document against its detached Ed25519 signature.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/version_record.h"

namespace updater {

// The raw public keys of a key list as the build setting holds it: base64
// Ed25519 public keys separated by commas (blanks around them ignored).
// "" gives none. Fails with
//   signing key "<text>" is not a base64 Ed25519 public key
base::Result<std::vector<std::string>> ParseSigningKeys(std::string_view text);

// True when signatureText (one line: the base64 of the 64-byte signature,
// a final line break allowed) is one of keys' signature of document.
// Fails with
//   signature "<signatureUrl>" is not one line of base64 of 64 bytes
//   version document "<documentUrl>" is not signed by a trusted key
base::Status CheckSignature(std::string_view document,
                            std::string_view signatureText,
                            const std::vector<std::string>& keys,
                            std::string_view documentUrl,
                            std::string_view signatureUrl);

// A signed document must also pin its archive. Fails with
//   signed version document "<documentUrl>" gives no sha256
//   signed version document "<documentUrl>" gives no size
base::Status CheckPinsArchive(const MinecraftClient& latest,
                              std::string_view documentUrl);

}  // namespace updater
