#include "updater/version_check.h"

#include <string>

#include "http/http.h"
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

base::Result<MinecraftClient> CheckForUpdates() {
  DocumentReader reader;
  base::Status got = http::Get(kVersionDocumentUrl, reader);
  if (!got) return got.error();
  // Only a success answer gets here (an error answer fails the request);
  // its headers are not looked at.
  return DecodeMinecraftClient(reader.text());
}

}  // namespace updater
