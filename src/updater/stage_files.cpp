#include "updater/stage_files.h"

#include <memory>
#include <optional>

#include "base/chunk.h"
#include "updater/worker_pool.h"
#include "zip/zip.h"

namespace updater {
namespace {

namespace fs = platform::fs;

base::Status copyInto(zip::Reader& stream, fs::File& file, char* buffer) {
  for (;;) {
    auto n = stream.Read(buffer, base::kChunkSize);
    if (!n) return n.error();
    if (*n == 0) return base::Ok();
    base::Status written = file.WriteAll(buffer, *n);
    if (!written) return written;
  }
}

// What one worker keeps between its steps: a buffer and, for all workers
// but the first (which reads through plan.archive), a reader of the archive
// of its own, since a reader's file position and inflater serve one entry
// at a time (the entries stay plan.archive's, not read again).
struct Worker {
  std::unique_ptr<char[]> buffer;
  std::optional<zip::Archive> archive;
};

class Stager {
 public:
  Stager(InstallPlan& plan, const std::string& archivePath,
         StageOptions& options)
      : plan_(plan),
        archivePath_(archivePath),
        options_(options),
        workers_(std::max<size_t>(options.workers, 1)),
        written_(plan.steps.size(), 0) {}

  bool needed(size_t step) const {
    return !plan_.steps[step].folder &&
           !(step < options_.staged.size() && options_.staged[step]);
  }

  base::Status Stage(size_t worker, size_t step) {
    if (!needed(step)) return base::Ok();
    Worker& w = workers_[worker];
    if (!w.buffer) w.buffer = std::make_unique<char[]>(base::kChunkSize);
    zip::Archive* archive = &*plan_.archive;
    if (worker > 0) {
      if (!w.archive) {
        auto opened = plan_.archive->OpenAnother(archivePath_);
        if (!opened) return opened.error();
        w.archive.emplace(std::move(*opened));
      }
      archive = &*w.archive;
    }
    const InstallStep& s = plan_.steps[step];
    // The plan's entry: the same archive, so the same offsets and sizes.
    auto stream = archive->OpenEntry(*s.entry);
    if (!stream) return stream.error();
    auto file = fs::CreateNew(options_.fileFor(step), 0666);
    if (!file) return file.error();
    written_[step] = 1;
    file->ReportAs(s.target);
    // A replaced file keeps its permission bits, as a truncation would.
    if (s.replaces) {
      if (auto st = file->SetPermissions(s.permissions); !st) return st;
    }
    if (auto st = copyInto(*stream, *file, w.buffer.get()); !st) return st;
    if (options_.afterWritten) return options_.afterWritten(step, *file);
    return base::Ok();
  }

  // The staging files of the steps from `from` on: those this run wrote
  // and those staged before. Afterwards none of them counts as staged.
  void RemoveFrom(size_t from) {
    for (size_t i = from; i < plan_.steps.size(); ++i) {
      const bool early = i < options_.staged.size() && options_.staged[i];
      if (!written_[i] && !early) continue;
      (void)fs::Remove(options_.fileFor(i));
      written_[i] = 0;
      if (early) options_.staged[i] = false;
    }
  }

 private:
  InstallPlan& plan_;
  const std::string& archivePath_;
  StageOptions& options_;
  std::vector<Worker> workers_;
  // Per step, whether its staging file was created here. One element per
  // step, each written by the one worker of that step.
  std::vector<char> written_;
};

}  // namespace

base::Status StageFiles(InstallPlan& plan, const std::string& archivePath,
                        StageOptions& options) {
  Stager stager(plan, archivePath, options);
  const size_t count = plan.steps.size();
  size_t failed = 0;
  base::Status all = RunInOrder(
      count, options.workers,
      [&](size_t worker, size_t step) { return stager.Stage(worker, step); },
      &failed);
  if (all || options.workers <= 1) return all;
  // Workers ahead of the failed step took disk space and time a single
  // worker would not have used by then: what they staged goes, and one
  // worker goes on from the failed step, so that the failure reported is
  // the one a run in order meets (a disk that fills, say, fills at the
  // same entry).
  stager.RemoveFrom(failed);
  for (size_t step = failed; step < count; ++step) {
    if (auto st = stager.Stage(0, step); !st) return st;
  }
  return base::Ok();
}

}  // namespace updater
