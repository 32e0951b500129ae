// CNG's SHA-256 (bcrypt.dll): Windows' own, which uses the SHA instructions
// where the CPU has them.
#include <windows.h>

#include "crypto/sha256.h"
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <memory>

namespace crypto {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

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

struct CloseAlgorithm {
  void operator()(BCRYPT_ALG_HANDLE h) const {
    BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct DestroyHash {
  void operator()(BCRYPT_HASH_HANDLE h) const { BCryptDestroyHash(h); }
};
using Algorithm = std::unique_ptr<void, CloseAlgorithm>;
using Hash = std::unique_ptr<void, DestroyHash>;

}  // namespace

struct Sha256::State {
  Algorithm algorithm;
  Hash hash;        // destroyed before its provider is closed
  bool ok = false;  // false once any step failed
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(
          &algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return;
  }
  state_->algorithm.reset(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!succeeded(
          BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    return;
  }
  state_->hash.reset(hash);
  state_->ok = true;
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  // BCryptHashData takes a ULONG length: feed large inputs in pieces.
  constexpr size_t kMaxPiece = 1u << 30;
  while (state_->ok && !data.empty()) {
    const size_t piece = data.size() < kMaxPiece ? data.size() : kMaxPiece;
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    state_->ok = succeeded(BCryptHashData(state_->hash.get(), bytes,
                                          static_cast<ULONG>(piece), 0));
    data.remove_prefix(piece);
  }
}

std::string Sha256::HexDigest() {
  unsigned char digest[kSha256Bytes];
  const bool ok = state_->ok && succeeded(BCryptFinishHash(
                                    state_->hash.get(), digest,
                                    static_cast<ULONG>(sizeof digest), 0));
  state_->ok = false;  // finished: further use gives nothing
  if (!ok) return std::string();
  return hex(digest);
}

}  // namespace crypto
