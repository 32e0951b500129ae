// Fuzzes the ZIP readers and the unpacking: each input is written as an
// archive, every entry is read through the reader, and read again from the
// input's bytes by the stream reader, which must never pass an entry the
// directory agrees with unless the reader gives the same content. Then the
// archive is unpacked with Upgrade on the staging workers, with what was
// staged from the bytes as a download would stage it, into a game folder
// deep inside a sandbox that holds a few files and folders already.
// Anything written outside that folder aborts the run, and so does a failed
// installation that changed the folder in any way.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "updater/early_stage.h"
#include "updater/install.h"
#include "zip/stream_reader.h"
#include "zip/zip.h"

namespace {

namespace stdfs = std::filesystem;

// Unpacking writes at most the sizes the entries declare; inputs declaring
// more are only read, so that one input cannot fill the disk.
constexpr uint64_t kMaxUnpacked = 16 << 20;
constexpr uint64_t kMaxRead = 64 << 20;

std::set<std::string> listing(const stdfs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec))
    names.insert(e.path().string());
  return names;
}

struct Sandbox {
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp ? tmp : "/tmp") + "/quelt-zip-fuzz-XXXXXX";
    top = ::mkdtemp(tmpl.data());
    root = top / "box";
    archive = root / "in.zip";
    // Deep enough that a name climbing a few levels lands inside root.
    parent = root / "a/b/c/d/e/f/g/h";
    stdfs::create_directories(parent);
    target = parent / "game";
    for (stdfs::path p = parent; p != root; p = p.parent_path())
      chain.insert(p.string());
    base::log::SetSink([](std::string_view) {});
    ::setenv("QUELT_STAGING_WORKERS", "2", 1);
  }
  ~Sandbox() {
    std::error_code ec;
    stdfs::remove_all(top, ec);
  }

  // Taken before each input: the machine is shared, so "/" may change
  // between inputs without any help from this process.
  void snapshot() {
    rootListing = listing("/");
    topListing = listing(top);
  }

  // Everything below root must be the archive, the chain down to the
  // target folder, or inside the target; "/" and top unchanged.
  void check() const {
    for (auto it = stdfs::recursive_directory_iterator(root);
         it != stdfs::recursive_directory_iterator(); ++it) {
      const stdfs::path& p = it->path();
      if (p == archive || p == target) {
        if (p == target) it.disable_recursion_pending();
        continue;
      }
      if (chain.count(p.string()) && it->is_directory() && !it->is_symlink()) {
        continue;  // a folder on the way down to parent
      }
      std::fprintf(stderr, "written outside the target folder: %s\n",
                   p.c_str());
      std::abort();
    }
    if (listing(top) != topListing) {
      std::fprintf(stderr, "written outside the sandbox\n");
      std::abort();
    }
    // Other processes may change "/" meanwhile: only a new name there that
    // an entry's first element could have made counts.
    for (const std::string& p : listing("/")) {
      if (rootListing.count(p) == 0 && firstElements.count(p.substr(1)) != 0) {
        std::fprintf(stderr, "written outside the sandbox: %s\n", p.c_str());
        std::abort();
      }
    }
  }

  // The first element of every entry name, with "/" and "\" as separators.
  void collectNames(const zip::Archive& unpacked) {
    firstElements.clear();
    for (const zip::Entry& entry : unpacked.entries()) {
      size_t start = entry.name.find_first_not_of("/\\");
      if (start == std::string::npos) continue;
      size_t end = entry.name.find_first_of("/\\", start);
      firstElements.insert(entry.name.substr(start, end - start));
    }
  }

  // The game folder as a player's might be: files an archive could replace,
  // a folder a file entry could meet, a file a folder entry could meet.
  void makeTarget() {
    const std::pair<const char*, const char*> files[] = {
        {"mods/a.jar", "old a"}, {"config/b.cfg", "old b"}, {"x", "file x"}};
    for (const auto& [name, content] : files) {
      stdfs::create_directories((target / name).parent_path());
      std::ofstream(target / name, std::ios::binary) << content;
    }
    stdfs::create_directories(target / "d");
  }

  // Every path below the target with its content ("/" for a folder).
  std::map<std::string, std::string> targetTree() const {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(target, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) {
        tree[it->path().string()] = "/";
      } else {
        std::ifstream in(it->path(), std::ios::binary);
        tree[it->path().string()] =
            std::string(std::istreambuf_iterator<char>(in),
                        std::istreambuf_iterator<char>());
      }
    }
    return tree;
  }

  stdfs::path top, root, archive, parent, target;
  std::set<std::string> chain, rootListing, topListing, firstElements;
};

// The entries the stream reader passes, with their content (cut at
// kMaxRead in all).
class Streamed : public zip::EntrySink {
 public:
  struct Item {
    zip::LocalEntry entry;
    std::string content;
    bool whole = false;
  };
  base::Result<bool> Begin(const zip::LocalEntry& entry) override {
    items.push_back({entry, "", false});
    return true;
  }
  base::Status Data(std::string_view content) override {
    if (kept + content.size() > kMaxRead) return base::Error("too much");
    kept += content.size();
    items.back().content.append(content);
    return base::Ok();
  }
  base::Status End(const base::Status& checked) override {
    items.back().whole = static_cast<bool>(checked);
    return base::Ok();
  }
  std::vector<Item> items;
  uint64_t kept = 0;
};

// Every entry the stream reader passed that the directory agrees with
// reads the same through the archive's reader.
void checkStreamed(const uint8_t* data, size_t size, zip::Archive& archive) {
  Streamed streamed;
  zip::StreamReader reader(streamed, UINT64_MAX);
  for (size_t at = 0; at < size; at += 4096) {
    const std::string_view piece(reinterpret_cast<const char*>(data) + at,
                                 std::min<size_t>(4096, size - at));
    if (!reader.Feed(piece)) return;
  }
  static char buffer[32 * 1024];
  for (const auto& item : streamed.items) {
    if (!item.whole) continue;
    for (const zip::Entry& e : archive.entries()) {
      const zip::LocalEntry& l = item.entry;
      if (e.localHeaderOffset != l.localHeaderOffset || e.name != l.name ||
          e.method != l.method || e.hasDataDescriptor() || e.isEncrypted() ||
          e.crc32 != l.crc32 || e.compressedSize != l.compressedSize ||
          e.uncompressedSize != l.uncompressedSize) {
        continue;
      }
      auto entry = archive.OpenEntry(e);
      std::string content;
      while (entry) {
        auto n = entry->Read(buffer, sizeof buffer);
        if (!n) {
          std::fprintf(stderr, "streamed entry fails to read: %s\n",
                       n.error().message().c_str());
          std::abort();
        }
        if (*n == 0) break;
        content.append(buffer, *n);
      }
      if (!entry || content != item.content) {
        std::fprintf(stderr, "streamed entry differs: %s\n", e.name.c_str());
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  {
    std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
  }

  uint64_t declared = 0;
  box.firstElements.clear();
  if (auto archive = zip::Archive::Open(box.archive.string())) {
    box.collectNames(*archive);
    checkStreamed(data, size, *archive);
    uint64_t read = 0;
    static char buffer[32 * 1024];
    for (const zip::Entry& entry : archive->entries()) {
      declared += std::min<uint64_t>(entry.uncompressedSize, kMaxUnpacked + 1);
      auto reader = archive->OpenEntry(entry);
      if (!reader) continue;
      while (read < kMaxRead) {
        auto n = reader->Read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
        if (*n > sizeof buffer) std::abort();
        read += *n;
      }
    }
  }
  if (declared <= kMaxUnpacked) {
    box.makeTarget();
    const auto before = box.targetTree();
    box.snapshot();
    // Staged from the bytes first, as while a download, then on two
    // workers from the file.
    auto early = updater::EarlyStage::Start(box.target.string(), {});
    if (early) {
      early->OnStart(static_cast<int64_t>(size));
      for (size_t at = 0; at < size; at += 4096) {
        early->OnWritten(
            std::string_view(reinterpret_cast<const char*>(data) + at,
                             std::min<size_t>(4096, size - at)));
      }
    }
    bool installed = updater::Upgrade(box.archive.string(), box.target.string(),
                                      std::vector<std::string>{}, early.get());
    early.reset();
    box.check();
    if (!installed && box.targetTree() != before) {
      std::fprintf(stderr, "a failed installation changed the game folder\n");
      std::abort();
    }
  }
  std::error_code ec;
  stdfs::remove_all(box.target, ec);
  return 0;
}
