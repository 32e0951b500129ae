#include "updater/version_check.h"

#include <string>

#include "base/text.h"
#include "http/http.h"
#include "updater/constants.h"
#include "updater/signature.h"

namespace updater {
namespace {

// Collects the version document, refusing one larger than the cap (counted
// after decompression, so a small compressed answer cannot grow past it).
class DocumentReader : public http::BodyHandler {
 public:
  base::Status OnHead(const http::ResponseHead& head) override {
    if (head.announcedLength > kMaxVersionDocumentBytes) return tooLarge();
    return base::Ok();
  }
  base::Status OnChunk(std::string_view chunk) override {
    if (static_cast<long long>(text_.size() + chunk.size()) >
        kMaxVersionDocumentBytes) {
      return tooLarge();
    }
    text_.append(chunk);
    return base::Ok();
  }
  const std::string& text() const { return text_; }

 private:
  static base::Error tooLarge() {
    return base::Error(std::string("version document \"") +
                       kVersionDocumentUrl + "\" is larger than " +
                       std::to_string(kMaxVersionDocumentBytes >> 20) + " MiB");
  }
  std::string text_;
};

// Collects the document's signature file (a missing one fails the request
// with its status); far less than a kilobyte is read.
class SignatureReader : public http::BodyHandler {
 public:
  explicit SignatureReader(std::string url) : url_(std::move(url)) {}
  base::Status OnHead(const http::ResponseHead&) override { return base::Ok(); }
  base::Status OnChunk(std::string_view chunk) override {
    if (text_.size() + chunk.size() > kMaxSignatureBytes) {
      return base::Error("signature " + base::text::Quote(url_) +
                         " is not one line of base64 of 64 bytes");
    }
    text_.append(chunk);
    return base::Ok();
  }
  const std::string& text() const { return text_; }

 private:
  static constexpr size_t kMaxSignatureBytes = 1024;
  std::string url_;
  std::string text_;
};

// The document verifies with one of the keys; read before it is decoded, so
// an unsigned text never reaches the YAML reader.
base::Status checkSigned(const std::string& document,
                         const std::vector<std::string>& keys) {
  const std::string signatureUrl = std::string(kVersionDocumentUrl) + ".sig";
  SignatureReader reader(signatureUrl);
  base::Status got = http::Get(signatureUrl, reader);
  if (!got) return got;
  return CheckSignature(document, reader.text(), keys, kVersionDocumentUrl,
                        signatureUrl);
}

}  // namespace

base::Result<MinecraftClient> CheckForUpdates(std::string_view signingKeys) {
  auto keys = ParseSigningKeys(signingKeys);
  if (!keys) return keys.error();
  DocumentReader reader;
  base::Status got = http::Get(kVersionDocumentUrl, reader);
  if (!got) return got.error();
  if (!keys->empty()) {
    if (base::Status signedOk = checkSigned(reader.text(), *keys); !signedOk)
      return signedOk.error();
  }
  // Only a success answer gets here (an error answer fails the request);
  // its headers are not looked at.
  auto latest = DecodeMinecraftClient(reader.text());
  if (!latest || keys->empty()) return latest;
  if (base::Status pinned = CheckPinsArchive(*latest, kVersionDocumentUrl);
      !pinned) {
    return pinned.error();
  }
  return latest;
}

}  // namespace updater
