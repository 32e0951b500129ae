#include "updater/early_stage.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/path.h"
#include "platform/fs.h"
#include "updater/constants.h"
#include "updater/game_folder.h"
#include "updater/worker_pool.h"
#include "zip/stream_reader.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// Bytes the download may run ahead of the thread, held in one ring made
// once, so memory stays bounded whatever the two speeds. Beyond it, with
// one staging worker, the download waits: that worker could do no more than
// the thread does meanwhile. With more, the download goes on at its own
// speed and the thread, behind it, reads the rest from the archive file as
// it grows; once the download is over it stops, and what it did not reach
// is staged on every worker.
constexpr size_t kRingBytes = 512 << 10;
// The most the thread reads at a time, so that it hands back room to the
// download as it goes.
constexpr size_t kFeedBytes = 128 << 10;
// Room kept free besides the download's remaining bytes: the download's
// write buffer and the file system's own bookkeeping.
constexpr uint64_t kSpareBytes = 128 << 10;
// What a file costs the file system besides its content, at most a block.
constexpr uint64_t kPerFileBytes = 4096;
constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
// The free room is looked up again once this much of it may have gone since
// the last look (the download's bytes and the files staged), or when what is
// left by that count is within this much of what an entry needs.
constexpr uint64_t kRecheckBytes = 64 << 20;

struct Staged {
  zip::LocalEntry entry;
  std::string path;
};

// Clears the folder and the files in it. A link (or anything else but a
// folder) planted at its name goes itself: what it points to is never
// touched.
base::Status clear(const std::string& folder) {
  if (fs::Remove(folder)) return base::Ok();
  return fs::RemoveFolderAndFiles(folder);
}

}  // namespace

struct EarlyStage::State : zip::EntrySink {
  std::string folder;
  uint64_t maxEntrySize = kUnknown;
  uint64_t total = kUnknown;          // the archive's length
  std::atomic<uint64_t> received{0};  // bytes of it written so far

  // Between the download and the thread: the bytes not yet read are
  // ring[head, head + held), wrapping at its end. The download writes only
  // outside them and the thread reads only them, each without the lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<char[]> ring;
  size_t head = 0;
  size_t held = 0;
  bool ended = false;                // no more bytes will come
  std::atomic<bool> stopped{false};  // the thread takes no more bytes
  bool mayWait = true;               // the download waits for the ring
  bool behind = false;  // the bytes from `taken` on are read from the file
  uint64_t taken = 0;   // bytes put in the ring
  std::thread thread;

  // The thread's own until it ended.
  fs::File current;
  size_t made = 0;  // files made so far, each named by its number
  std::vector<Staged> staged;
  bool dropped = false;
  bool noRoom = false;
  uint64_t stagedBytes = 0;      // content and bookkeeping of files staged
  uint64_t freeSeen = 0;         // free room at the last look-up
  uint64_t usedSeen = kUnknown;  // received + stagedBytes then; none yet

  base::Result<bool> Begin(const zip::LocalEntry& entry) override {
    // Folders are made by the commit, not staged.
    if (!entry.name.empty() && entry.name.back() == '/') return false;
    if (!roomFor(entry.uncompressedSize)) {
      noRoom = true;
      return base::Error("no room to stage early");
    }
    std::string path = base::path::Join({folder, std::to_string(made++)});
    auto file = fs::CreateNew(path, 0666);
    if (!file) return file.error();
    current = std::move(*file);
    staged.push_back({entry, std::move(path)});
    return true;
  }
  base::Status Data(std::string_view content) override {
    return current.WriteAll(content);
  }
  base::Status End(const base::Status& checked) override {
    // The file is whole and checked here when checked is Ok.
    current.Close();
    if (!checked) {
      (void)fs::Remove(staged.back().path);
      staged.pop_back();
    }
    return base::Ok();
  }

  // Whether the entry fits with the rest of the download kept free for, in
  // case the archive is on the same disk: staging early must never make
  // the download fail. Without room it stops, keeping what it staged: the
  // same entries a run staging after the download has staged by then.
  //
  // The look-up costs a system call, so it is made again only when the
  // bytes written since (by the download and here) could have brought the
  // room near what is needed.
  bool roomFor(uint64_t size) {
    const uint64_t got = received.load();
    const uint64_t remaining = total - std::min(total, got);
    const uint64_t need = remaining + kSpareBytes + kPerFileBytes + size;
    if (need < remaining) return false;
    const uint64_t used = got + stagedBytes;
    const uint64_t spent = used - std::min(used, usedSeen);
    const bool fresh =
        usedSeen != kUnknown && spent <= kRecheckBytes &&
        freeSeen - std::min(freeSeen, spent) >= need + kRecheckBytes;
    if (!fresh) {
      auto free = platform::fs::FreeBytes(folder);
      if (!free) return false;
      freeSeen = *free;
      usedSeen = used;
      if (*free < need) return false;
    }
    stagedBytes += kPerFileBytes + size;
    return true;
  }

  // A failure of its own: everything staged goes (the space too), and all
  // of it is staged after the download, where the failure is met again
  // and reported as it is today.
  void drop() {
    current.Close();
    for (const Staged& s : staged) (void)fs::Remove(s.path);
    staged.clear();
    dropped = true;
  }

  void run() {
    zip::StreamReader reader(*this, maxEntrySize);
    fs::File archive;  // once behind
    std::unique_ptr<char[]> buffer;
    uint64_t fileAt = 0;  // the next byte read from the file
    try {
      for (;;) {
        std::string_view piece;
        size_t fromFile = 0;
        {
          std::unique_lock<std::mutex> hold(mutex);
          // Bytes put in the ring before it stopped are still read.
          changed.wait(hold, [&] {
            return held > 0 || ended || stopped ||
                   (behind && std::max(fileAt, taken) < received.load());
          });
          if (held > 0) {
            piece = std::string_view(
                ring.get() + head,
                std::min({held, kRingBytes - head, kFeedBytes}));
          } else if (behind && !stopped &&
                     std::max(fileAt, taken) < received.load()) {
            fileAt = std::max(fileAt, taken);  // where the ring left off
            fromFile = static_cast<size_t>(
                std::min<uint64_t>(received.load() - fileAt, kFeedBytes));
          } else {
            break;
          }
        }
        if (fromFile > 0) {
          // Bytes counted as received are in the file already.
          if (!archive.isOpen()) {
            auto opened = fs::OpenRead(kUpdateArchiveName);
            if (!opened) break;
            archive = std::move(*opened);
            buffer = std::make_unique_for_overwrite<char[]>(kFeedBytes);
          }
          auto got = archive.ReadAt(buffer.get(), fromFile, fileAt);
          if (!got || *got == 0) break;
          fileAt += *got;
          piece = std::string_view(buffer.get(), *got);
        }
        const base::Status fed = reader.Feed(piece);
        if (fromFile == 0) {
          {
            std::lock_guard<std::mutex> hold(mutex);
            head = (head + piece.size()) % kRingBytes;
            held -= piece.size();
          }
          changed.notify_all();
        }
        if (!fed) {
          if (!noRoom) drop();
          break;
        }
        if (reader.state() != zip::StreamReader::State::kReading) break;
      }
    } catch (const std::exception&) {
      drop();
    }
    // An entry cut off by the end of the bytes is not staged.
    if (current.isOpen()) {
      current.Close();
      (void)fs::Remove(staged.back().path);
      staged.pop_back();
    }
    stopBytes();
  }

  // From here on bytes are not taken and the download never waits.
  void stopBytes() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stopped = true;
    }
    changed.notify_all();
  }

  // Once the download is over: the thread reads what the ring holds, and
  // behind the download it stops where it is (the workers take the rest).
  void finish() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      ended = true;
      if (behind) stopped = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
    ring.reset();  // its memory goes before the installation's
  }
};

EarlyStage::EarlyStage(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

std::unique_ptr<EarlyStage> EarlyStage::Start(
    const std::string& pathToFolder, std::optional<int64_t> archiveSize) {
  auto state = std::make_unique<State>();
  state->folder = GameFolder(pathToFolder).StagedAhead();
  if (auto st = clear(state->folder); !st && !fs::IsNotFound(st.error())) {
    return nullptr;
  }
  if (!fs::MkdirAll(state->folder, 0700)) return nullptr;
  if (archiveSize && *archiveSize >= 0) {
    state->maxEntrySize = static_cast<uint64_t>(*archiveSize);
    state->total = state->maxEntrySize;
  }
  return std::unique_ptr<EarlyStage>(new EarlyStage(std::move(state)));
}

EarlyStage::~EarlyStage() {
  state_->stopBytes();
  state_->finish();
  (void)clear(state_->folder);
}

void EarlyStage::OnStart(int64_t announcedLength) {
  State& s = *state_;
  if (announcedLength >= 0) {
    s.total = static_cast<uint64_t>(announcedLength);
    s.maxEntrySize = std::min(s.maxEntrySize, s.total);
  }
  // Without the archive's length, the room its download needs is unknown.
  if (s.total == kUnknown) s.stopped = true;
  if (s.stopped || s.thread.joinable()) return;
  s.mayWait = StagingWorkers() <= 1;
  try {
    s.ring = std::make_unique_for_overwrite<char[]>(kRingBytes);
    s.thread = std::thread([&s] { s.run(); });
  } catch (const std::exception&) {
    s.stopped = true;  // no thread: everything is staged afterwards
  }
}

void EarlyStage::OnWritten(std::string_view bytes) {
  State& s = *state_;
  s.received += bytes.size();
  if (s.stopped || !s.thread.joinable()) return;
  {
    std::unique_lock<std::mutex> hold(s.mutex);
    // Behind by more than the ring holds: the thread reads the file.
    if (!s.behind && !s.mayWait && s.held > 0 &&
        s.held + bytes.size() > kRingBytes) {
      s.behind = true;
    }
    if (s.behind) {
      hold.unlock();
      s.changed.notify_all();
      return;
    }
  }
  while (!bytes.empty()) {
    std::unique_lock<std::mutex> hold(s.mutex);
    s.changed.wait(hold, [&] { return s.stopped || s.held < kRingBytes; });
    if (s.stopped) return;
    const size_t tail = (s.head + s.held) % kRingBytes;
    const size_t n =
        std::min({bytes.size(), kRingBytes - s.held, kRingBytes - tail});
    hold.unlock();
    std::memcpy(s.ring.get() + tail, bytes.data(), n);
    hold.lock();
    if (s.stopped) return;
    s.held += n;
    s.taken += n;
    hold.unlock();
    s.changed.notify_all();
    bytes.remove_prefix(n);
  }
}

std::vector<bool> EarlyStage::Adopt(
    const InstallPlan& plan,
    const std::function<std::string(size_t)>& fileFor) {
  State& s = *state_;
  s.finish();
  std::vector<bool> adopted(plan.steps.size(), false);
  if (s.dropped) return adopted;
  std::unordered_map<uint64_t, size_t> byOffset;
  for (size_t i = 0; i < s.staged.size(); ++i)
    byOffset.emplace(s.staged[i].entry.localHeaderOffset, i);
  for (size_t step = 0; step < plan.steps.size(); ++step) {
    const InstallStep& st = plan.steps[step];
    if (st.folder) continue;
    const zip::Entry& e = *st.entry;
    auto it = byOffset.find(e.localHeaderOffset);
    if (it == byOffset.end()) continue;
    const Staged& staged = s.staged[it->second];
    const zip::LocalEntry& l = staged.entry;
    // The archive reader would read the same local header and data with
    // these values, so it would give the same content and pass it.
    if (e.name != l.name || e.method != l.method || e.hasDataDescriptor() ||
        e.isEncrypted() || e.crc32 != l.crc32 ||
        e.compressedSize != l.compressedSize ||
        e.uncompressedSize != l.uncompressedSize) {
      continue;
    }
    byOffset.erase(it);
    if (st.replaces) {
      // A replaced file keeps its permission bits, as a truncation would.
      auto file = fs::OpenRead(staged.path);
      if (!file || !file->SetPermissions(st.permissions)) continue;
    }
    if (fs::Rename(staged.path, fileFor(step))) adopted[step] = true;
  }
  return adopted;
}

}  // namespace updater
