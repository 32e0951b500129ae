// A streaming SHA-256 on a well-kept library: OpenSSL's libcrypto on POSIX,
// which uses the CPU's SHA instructions where there are some; libsodium on
// Windows for now. No cryptography of our own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr size_t kSha256Bytes = 32;

// Update with the bytes in order, then HexDigest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view bytes);
  // The digest in lower-case hex (64 characters); ends the hashing. Empty
  // when the platform's hash failed (out of memory, no provider): an empty
  // digest matches no expected one, so a check fails instead of passing.
  std::string HexDigest();

 private:
  struct State;  // per platform
  std::unique_ptr<State> state_;
};

// The digest of bytes held whole, as HexDigest gives it.
std::string Sha256Hex(std::string_view bytes);

// True for 64 lower-case hex digits, the form HexDigest gives.
bool IsSha256Hex(std::string_view text);

}  // namespace crypto
