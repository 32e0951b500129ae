// Decodes arbitrary bytes as a version document and checks both texts the
// format writes: the version record keeps the record's fields through a
// round trip, the version document keeps every field, and a signed
// document's signature line verifies and gives back the text it signs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/crypto.h"
#include "release/document.h"
#include "release/signature.h"

namespace {

void checkRecordRoundTrip(const release::MinecraftClient& v) {
  auto text = release::EncodeMinecraftClient(v);
  if (!text) std::abort();
  auto back = release::DecodeMinecraftClient(*text);
  if (!back || !(*back == release::RecordFields(v))) std::abort();
}

void checkDocumentRoundTrip(const release::MinecraftClient& v) {
  if (v.Sha256.empty() || !v.Size) return;  // not a document to write
  auto text = release::EncodeVersionDocument(v);
  if (!text) std::abort();
  auto back = release::DecodeMinecraftClient(*text);
  if (!back || !(*back == v)) std::abort();
}

void checkSignatureLine(std::string_view text) {
  static const crypto::KeyPair key = [] {
    auto pair = crypto::GenerateKeyPair();
    if (!pair) std::abort();
    return *pair;
  }();
  const std::string signedText = release::SignDocument(text, key.secretKey);
  auto body = release::CheckSignedDocument(signedText, {key.publicKey}, "fuzz");
  if (!body) std::abort();
  if (!body->starts_with(text) || body->size() > text.size() + 1) std::abort();
  // The bytes as a received document: whatever the check says, no crash.
  (void)release::CheckSignedDocument(text, {key.publicKey}, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = release::DecodeMinecraftClient(input);
  if (decoded) {
    checkRecordRoundTrip(*decoded);
    checkDocumentRoundTrip(*decoded);
  }

  // The bytes themselves as every kind of text field.
  size_t half = size / 2;
  release::MinecraftClient fields;
  fields.Version = static_cast<int64_t>(size) - 64;
  fields.ForgeVersion = std::string(input.substr(0, half));
  fields.UrlUpgrade = std::string(input.substr(half));
  fields.Files = {std::string(input), ""};
  fields.Sha256 = std::string(input.substr(0, half));
  fields.Size = static_cast<int64_t>(size);
  fields.DirectorySha256 = std::string(input.substr(half));
  checkRecordRoundTrip(fields);
  checkDocumentRoundTrip(fields);
  checkSignatureLine(input);
  return 0;
}
