#include "helpers/download.h"

#include <optional>

#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "base/progress.h"
#include "helpers/constants.h"

namespace helpers {
namespace {

constexpr const char* kProgressDescription = "Downloading update...";
constexpr unsigned kArchivePermissions = 0666;

// Streams the final response's body into the archive file. The file is
// created only once the head has arrived, so a failed request leaves an
// earlier archive as it was and draws nothing.
class ArchiveWriter : public base::http::BodyHandler {
 public:
  base::Status OnHead(const base::http::ResponseHead& head) override {
    auto file = base::fs::CreateTruncate(kUpdateArchiveName, kArchivePermissions);
    if (!file) return file.error();
    file_ = std::move(*file);
    display_.emplace(head.announcedLength, kProgressDescription,
                     base::progress::StandardError());
    return base::Ok();
  }

  base::Status OnChunk(std::string_view chunk) override {
    // On disk first: the display counts only bytes that were stored.
    base::Status written = file_.WriteAll(chunk);
    if (!written) {
      file_.Close();
      return written;
    }
    display_->Add(static_cast<int64_t>(chunk.size()));
    return base::Ok();
  }

  void Close() { file_.Close(); }

 private:
  base::fs::File file_;
  std::optional<base::progress::Display> display_;
};

}  // namespace

base::Result<std::string> DownloadUpdate(const std::string& url) {
  ArchiveWriter writer;
  base::Status got = base::http::Get(url, writer);
  if (!got) {
    writer.Close();
    return got.error();
  }
  base::log::Println("Update downloaded successfully.");
  writer.Close();
  return std::string(kUpdateArchiveName);
}

void DeleteUpdateFile(const std::string& path) {
  base::Status removed = base::fs::Remove(path);
  if (!removed) {
    base::log::Println("Error removing old update file:", removed.error());
  }
}

}  // namespace helpers
