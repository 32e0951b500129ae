// A few threads for independent numbered jobs (the entries of an archive),
// started in the order of their numbers so that the first failure in that
// order is the one a caller reports, as a single thread would.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace updater {

// At most this many workers, however many cores there are.
inline constexpr size_t kMaxWorkers = 4;

// The number of workers for staging: one per core, 1 to kMaxWorkers. The
// environment variable QUELT_STAGING_WORKERS (1 to kMaxWorkers) sets it, so
// that tests and benchmarks can compare one worker with several.
size_t StagingWorkers();

// Runs job(worker, i) for every i in [0, count) on `workers` threads (the
// calling thread is worker 0; workers are numbered, so each can keep state
// of its own). Jobs start in the order of their numbers; once a job failed,
// no job with a larger number starts and the ones running end. Gives back
// the failure of the failed job with the smallest number, which is then in
// failedJob; Ok when every job succeeded. A job that throws fails with the
// exception's text.
using Job = std::function<base::Status(size_t worker, size_t index)>;
base::Status RunInOrder(size_t count, size_t workers, const Job& job,
                        size_t* failedJob = nullptr);

}  // namespace updater
