// Ed25519 and base64, as thin wrappers over libsodium, and SHA-256 (see
// sha256.h): no cryptography of our own. Keys, signatures and digests are raw
// bytes in std::string; base64 is the standard alphabet with padding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/sha256.h"

namespace crypto {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;  // seed and public key
inline constexpr size_t kSignatureBytes = 64;

struct KeyPair {
  std::string publicKey;  // kPublicKeyBytes
  std::string secretKey;  // kSecretKeyBytes
};
// A new key pair from the system's random source. Fails only when libsodium
// cannot start (no random source).
base::Result<KeyPair> GenerateKeyPair();
// The public half of a secret key (kSecretKeyBytes).
std::string PublicKeyOf(std::string_view secretKey);
// The detached signature (kSignatureBytes) of message.
std::string Sign(std::string_view message, std::string_view secretKey);
// True when signature is publicKey's signature of message; false for any
// malformed input.
bool Verify(std::string_view signature, std::string_view message,
            std::string_view publicKey);

std::string Base64Encode(std::string_view bytes);
// Fails with "invalid base64" for anything but padded standard base64.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace crypto
