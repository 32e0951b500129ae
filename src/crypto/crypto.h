// SHA-256, Ed25519 and base64, as thin wrappers over libsodium: no
// cryptography of our own. Keys, signatures and digests are raw bytes in
// std::string; base64 is the standard alphabet with padding.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace crypto {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;  // seed and public key
inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kSha256Bytes = 32;

// A streaming SHA-256: Update with the bytes in order, then HexDigest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view bytes);
  // The digest in lower-case hex (64 characters); ends the hashing.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True for 64 lower-case hex digits, the form HexDigest gives.
bool IsSha256Hex(std::string_view text);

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
