// OpenSSL's SHA-256 (libcrypto): it picks the SHA instructions where the
// CPU has them.
#include <openssl/evp.h>

#include <memory>

#include "crypto/sha256.h"

namespace crypto {
namespace {

// Lower-case hex, two digits a byte.
std::string hex(const unsigned char (&digest)[kSha256Bytes]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSha256Bytes);
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
  bool ok = false;  // false once any step failed
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  state_->ok = state_->ctx &&
               EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  if (!state_->ok || data.empty()) return;
  state_->ok =
      EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) == 1;
}

std::string Sha256::HexDigest() {
  unsigned char digest[kSha256Bytes];
  unsigned int length = 0;
  if (!state_->ok ||
      EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1 ||
      length != kSha256Bytes) {
    state_->ok = false;
    return std::string();
  }
  state_->ok = false;  // finished: further use gives nothing
  return hex(digest);
}

}  // namespace crypto
