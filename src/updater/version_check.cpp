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
  explicit DocumentReader(std::string_view url) : url_(url) {}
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
  base::Error tooLarge() const {
    return base::Error("version document \"" + url_ + "\" is larger than " +
                       std::to_string(kMaxVersionDocumentBytes >> 20) + " MiB");
  }
  std::string url_;
  std::string text_;
};

}  // namespace

base::Result<MinecraftClient> CheckForUpdates(std::string_view signingKeys,
                                              std::string_view documentUrl) {
  auto keys = release::ParseSigningKeys(signingKeys);
  if (!keys) return keys.error();
  DocumentReader reader(documentUrl);
  // A cache on the way checks with the server first: a new release is seen
  // the moment it is published.
  http::Request request;
  request.revalidate = true;
  base::Status got = http::Get(documentUrl, reader, request);
  if (!got) return got.error();
  // Only a success answer gets here (an error answer fails the request);
  // its headers are not looked at.
  if (keys->empty()) {
    auto latest = DecodeMinecraftClient(reader.text());
    if (!latest) return latest;
    latest->Released.reset();
    latest->Expires.reset();
    // Only a signed document may hand this program a new one.
    latest->UpdaterVersion.reset();
    latest->UpdaterUrl.clear();
    latest->UpdaterSha256.clear();
    latest->UpdaterSize.reset();
    return latest;
  }
  // Checked before it is decoded, so an unsigned text never reaches the
  // YAML reader.
  auto body = release::CheckSignedDocument(reader.text(), *keys, documentUrl);
  if (!body) return body.error();
  auto latest = DecodeMinecraftClient(*body);
  if (!latest) return latest;
  if (auto st = release::CheckSignedFields(*latest, documentUrl); !st)
    return st.error();
  return latest;
}

base::Status CheckReleaseTime(const MinecraftClient& latest,
                              const MinecraftClient* installed, int64_t now) {
  if (!latest.Released) return base::Ok();
  // A clock may be a day off either way; beyond that, the release is not
  // made yet as far as this computer knows.
  if (*latest.Released - now > release::kClockSlackSeconds) {
    return base::Error("version document released " +
                       release::FormatTime(*latest.Released) +
                       " is later than this computer's clock (" +
                       release::FormatTime(now) + ")");
  }
  // An installed release stamped that far ahead came from a clock that ran
  // ahead: holding it against later releases would refuse every one.
  if (installed != nullptr && installed->Released &&
      *installed->Released - now <= release::kClockSlackSeconds &&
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
