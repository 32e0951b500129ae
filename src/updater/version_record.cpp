#include "updater/version_record.h"

#include "platform/fs.h"
#include "updater/constants.h"

namespace updater {
namespace {

std::string recordPath(const std::string& basePath) {
  return basePath + kVersionRecordSuffix;
}

// A failure to make the new file reads as one of the record itself.
base::Error asRecord(const base::Error& error, const std::string& fresh,
                     const std::string& path) {
  const std::string& text = error.message();
  const std::string prefix = "open " + fresh + ":";
  if (!text.starts_with(prefix)) return error;
  return base::Error(error.kind(),
                     "open " + path + text.substr(prefix.size() - 1),
                     error.systemCode());
}

}  // namespace

base::Result<MinecraftClient> GetCurrentVerison(const std::string& basePath) {
  auto text = platform::fs::ReadFile(recordPath(basePath));
  if (!text) return text.error();
  return DecodeMinecraftClient(*text);
}

base::Status SetCurrentVersion(const std::string& basePath,
                               const MinecraftClient& v) {
  const std::string path = recordPath(basePath);
  auto text = EncodeMinecraftClient(v);
  if (!text) return text.error();
  // Written in full under a new name, then renamed over the record: a kill
  // leaves the old record or the new one, never a part of either.
  const std::string fresh = path + kNewRecordSuffix;
  if (auto removed = platform::fs::Remove(fresh);
      !removed && !platform::fs::IsNotFound(removed.error())) {
    return removed.error();
  }
  auto old = platform::fs::Stat(path);
  // A record that could not be written is not replaced either.
  if (old && old->kind == platform::fs::Kind::kFile && !old->writable)
    return platform::fs::Refused("open", path);
  auto file = platform::fs::CreateNew(fresh, 0666);
  if (!file) return asRecord(file.error(), fresh, path);
  file->ReportAs(path);
  base::Status written = file->WriteAll(*text);
  // The record keeps its permission bits, as it would when overwritten.
  if (written && old && old->kind == platform::fs::Kind::kFile)
    written = file->SetPermissions(old->permissions);
  file->Close();
  if (written) written = platform::fs::Rename(fresh, path);
  if (!written) (void)platform::fs::Remove(fresh);
  return written;
}

}  // namespace updater
