// Fuzzes the ZIP reader and the unpacking: each input is written as an
// archive, every entry is read through the reader, and the archive is
// unpacked with Upgrade into a game folder deep inside a sandbox that holds
// a few files and folders already. Anything written outside that folder
// aborts the run, and so does a failed installation that changed the folder
// in any way.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "base/log.h"
#include "updater/install.h"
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
    bool installed =
        updater::Upgrade(box.archive.string(), box.target.string(), {});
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
