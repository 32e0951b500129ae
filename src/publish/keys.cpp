#include "publish/keys.h"

#include "crypto/crypto.h"
#include "platform/fs.h"

namespace publish {

base::Result<std::string> MakeKey(const std::string& path) {
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return pair.error();
  auto file = platform::fs::CreateNew(path, 0600);
  if (!file) return file.error();
  if (auto st = file->WriteAll(crypto::Base64Encode(pair->secretKey) + "\n");
      !st) {
    return st.error();
  }
  return crypto::Base64Encode(pair->publicKey);
}

base::Result<std::string> ReadSecretKey(const std::string& path) {
  auto text = platform::fs::ReadFile(path);
  if (!text) return text.error();
  std::string_view line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  auto key = crypto::Base64Decode(line);
  // The file's two halves must agree, or signatures would not verify.
  if (!key || key->size() != crypto::kSecretKeyBytes ||
      crypto::PublicKeyOf(*key) != key->substr(32)) {
    return base::Error(path + " is not a quelt-publish secret key");
  }
  return key;
}

}  // namespace publish
