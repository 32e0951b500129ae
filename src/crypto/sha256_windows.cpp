// libsodium's SHA-256 (portable C) until CNG's, which uses the SHA
// instructions, has passed the Windows test run.
#include <sodium.h>

#include <memory>

#include "crypto/sha256.h"

namespace crypto {

struct Sha256::State {
  crypto_hash_sha256_state sha;
  bool ok = false;  // false once finished
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = sodium_init() >= 0 && crypto_hash_sha256_init(&state_->sha) == 0;
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  if (!state_->ok) return;
  crypto_hash_sha256_update(&state_->sha,
                            reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[kSha256Bytes];
  const bool ok =
      state_->ok && crypto_hash_sha256_final(&state_->sha, digest) == 0;
  state_->ok = false;
  if (!ok) return std::string();
  std::string hex(2 * kSha256Bytes + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();  // the terminating NUL
  return hex;
}

}  // namespace crypto
