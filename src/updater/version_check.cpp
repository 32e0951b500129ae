#include "updater/version_check.h"

#include <string>

#include "base/text.h"
#include "http/http.h"
#include "release/signature.h"
#include "release/time.h"
#include "updater/constants.h"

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

}  // namespace

base::Result<MinecraftClient> CheckForUpdates(std::string_view signingKeys) {
  auto keys = release::ParseSigningKeys(signingKeys);
  if (!keys) return keys.error();
  DocumentReader reader;
  // A cache on the way checks with the server first: a new release is seen
  // the moment it is published.
  http::Request request;
  request.revalidate = true;
  base::Status got = http::Get(kVersionDocumentUrl, reader, request);
  if (!got) return got.error();
  // Only a success answer gets here (an error answer fails the request);
  // its headers are not looked at.
  if (keys->empty()) {
    auto latest = DecodeMinecraftClient(reader.text());
    if (!latest) return latest;
    latest->Released.reset();
    latest->Expires.reset();
    return latest;
  }
  // Checked before it is decoded, so an unsigned text never reaches the
  // YAML reader.
  auto body =
      release::CheckSignedDocument(reader.text(), *keys, kVersionDocumentUrl);
  if (!body) return body.error();
  auto latest = DecodeMinecraftClient(*body);
  if (!latest) return latest;
  if (auto st = release::CheckSignedFields(*latest, kVersionDocumentUrl); !st)
    return st.error();
  return latest;
}

base::Status CheckReleaseTime(const MinecraftClient& latest,
                              const MinecraftClient* installed, int64_t now) {
  if (!latest.Released) return base::Ok();
  if (installed != nullptr && installed->Released &&
      *latest.Released < *installed->Released) {
    return base::Error("version document released " +
                       release::FormatTime(*latest.Released) +
                       " is older than the installed release (" +
                       release::FormatTime(*installed->Released) + ")");
  }
  if (latest.Expires && now > *latest.Expires) {
    return base::Error("version document expired at " +
                       release::FormatTime(*latest.Expires));
  }
  return base::Ok();
}

}  // namespace updater
