#include "crypto/crypto.h"

#include <sodium.h>

#include <cstdint>
#include <utility>

namespace crypto {
namespace {

// libsodium picks its fastest code paths and opens its random source once;
// later calls return at once.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

base::Result<KeyPair> GenerateKeyPair() {
  if (!ready()) return base::Error("libsodium: cannot initialize");
  KeyPair pair{std::string(kPublicKeyBytes, '\0'),
               std::string(kSecretKeyBytes, '\0')};
  crypto_sign_keypair(bytes(pair.publicKey), bytes(pair.secretKey));
  return pair;
}

std::string PublicKeyOf(std::string_view secretKey) {
  std::string publicKey(kPublicKeyBytes, '\0');
  if (secretKey.size() == kSecretKeyBytes) {
    crypto_sign_ed25519_sk_to_pk(bytes(publicKey), bytes(secretKey));
  }
  return publicKey;
}

std::string Sign(std::string_view message, std::string_view secretKey) {
  (void)ready();
  std::string signature(kSignatureBytes, '\0');
  if (secretKey.size() != kSecretKeyBytes) return signature;
  crypto_sign_detached(bytes(signature), nullptr, bytes(message),
                       message.size(), bytes(secretKey));
  return signature;
}

bool Verify(std::string_view signature, std::string_view message,
            std::string_view publicKey) {
  (void)ready();
  if (signature.size() != kSignatureBytes ||
      publicKey.size() != kPublicKeyBytes) {
    return false;
  }
  return crypto_sign_verify_detached(bytes(signature), bytes(message),
                                     message.size(), bytes(publicKey)) == 0;
}

std::string Base64Encode(std::string_view data) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(data.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(data), data.size(), kVariant);
  out.pop_back();  // the terminating NUL
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes(out), out.size(), text.data(), text.size(),
                        nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::Error("invalid base64");
  }
  out.resize(length);
  return out;
}

}  // namespace crypto
