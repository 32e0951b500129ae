#include "publish/keys.h"

#include "base/path.h"
#include "crypto/crypto.h"
#include "platform/fs.h"
#include "release/signature.h"

namespace publish {

base::Result<std::string> MakeKey(const std::string& path) {
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return pair.error();
  const std::string dir = base::path::Dir(path);
  if (!dir.empty() && dir != ".") {
    if (auto made = platform::fs::MkdirAll(dir, 0700); !made)
      return made.error();
  }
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
  if (auto st = CheckOwnerOnly(path); !st) return st.error();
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

base::Result<std::vector<std::string>> ReadPublicKeys(
    const std::string& value) {
  std::string text = value;
  // A key list holds no file's name, but a file may hold a key list.
  if (auto st = platform::fs::Stat(value);
      st && st->kind == platform::fs::Kind::kFile) {
    auto read = platform::fs::ReadFile(value);
    if (!read) return read.error();
    text = *read;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
  }
  return release::ParseSigningKeys(text);
}

}  // namespace publish
