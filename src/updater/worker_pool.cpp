#include "updater/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace updater {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

base::Status runGuarded(const Job& job, size_t worker, size_t index) {
  try {
    return job(worker, index);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace

size_t StagingWorkers() {
  if (const char* set = std::getenv("QUELT_STAGING_WORKERS")) {
    const long n = std::strtol(set, nullptr, 10);
    if (n >= 1 && n <= static_cast<long>(kMaxWorkers))
      return static_cast<size_t>(n);
  }
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMaxWorkers);
}

base::Status RunInOrder(size_t count, size_t workers, const Job& job,
                        size_t* failedJob) {
  std::atomic<size_t> next{0};
  // The smallest number of a failed job; jobs above it are not started.
  std::atomic<size_t> firstFailed{kNone};
  std::mutex mutex;
  std::optional<base::Error> failure;  // the failure of firstFailed

  auto work = [&](size_t worker) {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= count || i > firstFailed.load()) return;
      base::Status done = runGuarded(job, worker, i);
      if (done) continue;
      std::lock_guard<std::mutex> hold(mutex);
      if (i < firstFailed.load()) {
        firstFailed.store(i);
        failure = done.error();
      }
    }
  };

  std::vector<std::thread> threads;
  const size_t wanted = std::min(std::max<size_t>(workers, 1), count);
  for (size_t w = 1; w < wanted; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // fewer threads than wanted: the ones there do the jobs
    }
  }
  work(0);
  for (std::thread& t : threads) t.join();

  if (!failure) return base::Ok();
  if (failedJob) *failedJob = firstFailed.load();
  return *failure;
}

}  // namespace updater
