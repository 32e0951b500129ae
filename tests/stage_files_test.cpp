// The worker pool and the staging of an archive's files on it: whatever the
// number of workers, the same files and the same first failure as one
// worker going through the entries in order.
#include "updater/stage_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/tempdir.h"
#include "support/tmpfs.h"
#include "support/zip/zip_writer.h"
#include "updater/install_plan.h"
#include "updater/worker_pool.h"

namespace {

namespace stdfs = std::filesystem;
namespace zw = testsupport::zip;
using testsupport::Letters;
using testsupport::Noise;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A flag that threads wait on until another sets it: the jobs below order
// themselves by events, not by sleeping, so the test holds on busy cores.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    opened_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(RunInOrder, TheFirstFailureInOrderWinsAndLaterJobsDoNotStart) {
  constexpr size_t kJobs = 200;
  struct Case {
    const char* name;
    std::set<size_t> failing;
    bool throws = false;
    size_t failingFrom = kJobs;  // every job from this one on fails too
  } cases[] = {
      {"none", {}},
      {"one", {40}},
      {"two, the later one failing first", {13, 14}},
      {"the first job", {0, 1, 2}},
      {"a job that throws", {21}, true},
      {"every job from the failing one on", {}, false, 30},
  };
  for (const Case& c : cases) {
    for (size_t workers : {1, 2, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) +
                   " workers");
      auto fails = [&](size_t i) {
        return c.failing.contains(i) || i >= c.failingFrom;
      };
      size_t first = 0;
      while (first < kJobs && !fails(first)) ++first;
      // With several workers the first failing job returns only once the
      // job after it has, when that one fails too, so that a larger number
      // fails first.
      const bool waitForNext =
          workers > 1 && first + 1 < kJobs && fails(first) && fails(first + 1);
      Gate nextReturned;
      std::vector<std::atomic<int>> ran(kJobs);
      std::set<size_t> usedWorkers;
      std::mutex mutex;
      size_t failedJob = kJobs;
      base::Status st = updater::RunInOrder(
          kJobs, workers,
          [&](size_t worker, size_t i) -> base::Status {
            {
              std::lock_guard<std::mutex> hold(mutex);
              usedWorkers.insert(worker);
            }
            ++ran[i];
            if (waitForNext && i == first) nextReturned.Wait();
            if (!fails(i)) return base::Ok();
            if (waitForNext && i == first + 1) nextReturned.Open();
            if (c.throws)
              throw std::runtime_error("thrown " + std::to_string(i));
            return base::Error("failed " + std::to_string(i));
          },
          &failedJob);
      for (size_t w : usedWorkers) EXPECT_LT(w, workers);
      if (first == kJobs) {
        EXPECT_TRUE(st);
        for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(ran[i], 1) << i;
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                (c.throws ? "thrown " : "failed ") + std::to_string(first));
      EXPECT_EQ(failedJob, first);
      for (size_t i = 0; i <= first; ++i) EXPECT_EQ(ran[i], 1) << i;
      size_t after = 0;
      for (size_t i = first + 1; i < kJobs; ++i) after += ran[i];
      // One worker stops at the failure. Where every later job fails too,
      // each other worker starts at most the one it took before the failure
      // was noted: a worker that met a failure starts nothing after it.
      // (Jobs that succeed may start in the moment between a failing job's
      // return and its failure being noted, so their number is not pinned.)
      if (workers == 1 || c.failingFrom < kJobs) {
        EXPECT_LE(after, workers - 1);
      }
    }
  }
}

TEST(RunInOrder, NoJobsAndMoreWorkersThanJobs) {
  EXPECT_TRUE(updater::RunInOrder(0, 4, [](size_t, size_t) {
    ADD_FAILURE();
    return base::Ok();
  }));
  std::atomic<int> calls{0};
  EXPECT_TRUE(updater::RunInOrder(1, 4, [&](size_t worker, size_t) {
    EXPECT_EQ(worker, 0u);
    ++calls;
    return base::Ok();
  }));
  EXPECT_EQ(calls, 1);
}

// An archive in a temporary folder with its plan for a game folder there.
class StageFilesTest : public ::testing::Test {
 protected:
  base::Result<updater::InstallPlan> plan(
      const std::vector<zw::Entry>& entries) {
    WriteFile(archive, zw::Build(entries));
    return updater::PlanInstall(archive, game, {});
  }
  std::string staged(size_t step) const {
    return stagingDir + "/" + std::to_string(step);
  }
  updater::StageOptions options(size_t workers) {
    stdfs::remove_all(stagingDir);
    stdfs::create_directories(stagingDir);
    updater::StageOptions o;
    o.fileFor = [this](size_t step) { return staged(step); };
    o.workers = workers;
    return o;
  }
  std::set<std::string> stagedNames() const {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(stagingDir))
      names.insert(e.path().filename().string());
    return names;
  }

  TempDir dir;
  std::string archive = dir / "update.zip";
  std::string game = dir / "game";
  std::string stagingDir = dir / "staging";
};

// Contents that differ per entry and deflate to different sizes, so that
// workers finish their entries out of order.
std::vector<zw::Entry> mixedEntries(size_t count) {
  std::vector<zw::Entry> entries;
  std::mt19937 random(11);
  for (size_t i = 0; i < count; ++i) {
    std::string data(1 + random() % (i % 7 == 0 ? 300000 : 3000), 'x');
    for (char& c : data) c = static_cast<char>('a' + random() % (i % 3 + 1));
    entries.push_back({.name = "f/" + std::to_string(i),
                       .data = data,
                       .method = static_cast<uint16_t>(i % 5 == 0 ? 0 : 8)});
  }
  entries.insert(entries.begin() + 3, zw::Entry{.name = "f/sub/", .data = ""});
  return entries;
}

TEST_F(StageFilesTest, EveryWorkerCountStagesTheSameFiles) {
  const auto entries = mixedEntries(60);
  auto p = plan(entries);
  ASSERT_TRUE(p) << p.error().message();
  for (size_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    auto o = options(workers);
    // Step 1 is staged already: it is left as it is.
    o.staged.assign(entries.size(), false);
    o.staged[1] = true;
    WriteFile(staged(1), "staged before");
    std::vector<std::atomic<int>> after(entries.size());
    o.afterWritten = [&](size_t step, platform::fs::File& file) {
      EXPECT_TRUE(file.isOpen());
      ++after[step];
      return base::Ok();
    };
    ASSERT_TRUE(updater::StageFiles(*p, archive, o));
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i].name);
      if (i == 3) {  // the folder entry
        EXPECT_FALSE(stdfs::exists(staged(i)));
        EXPECT_EQ(after[i], 0);
      } else if (i == 1) {
        EXPECT_EQ(ReadFile(staged(i)), "staged before");
        EXPECT_EQ(after[i], 0);
      } else {
        EXPECT_EQ(ReadFile(staged(i)), entries[i].data);
        EXPECT_EQ(after[i], 1);
      }
    }
  }
}

TEST_F(StageFilesTest, TheFirstBadEntryInDirectoryOrderIsReported) {
  auto entries = mixedEntries(40);
  const std::string big = zw::Deflate(entries[35].data);
  struct Case {
    const char* name;
    size_t bad;  // the first bad entry
    std::string error;
  } cases[] = {
      {"bad CRC-32 early, a cut entry later", 5, "zip: checksum error"},
      {"a cut entry early, bad CRC-32 later", 35, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto damaged = entries;
    damaged[5].crc = 1234;
    damaged[35].method = 8;
    damaged[35].payload = big.substr(0, big.size() / 2);
    if (c.bad == 35) damaged[5].crc.reset();
    auto p = plan(damaged);
    ASSERT_TRUE(p) << p.error().message();
    for (size_t workers : {1, 2, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers));
      auto o = options(workers);
      base::Status st = updater::StageFiles(*p, archive, o);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The steps before it are staged, none after it.
      for (size_t i = 0; i < damaged.size(); ++i) {
        if (i == 3) continue;
        EXPECT_EQ(stdfs::exists(staged(i)), i <= c.bad) << i;
      }
    }
  }
}

// A disk that fills: several workers fill it at once, yet the entry
// reported is the one a single worker fills it with. Needs root and tmpfs.
TEST_F(StageFilesTest, AFullDiskFailsAtTheSameEntryAsOneWorker) {
  const std::string disk = dir / "disk";
  stdfs::create_directories(disk);
  auto tmpfs = testsupport::Tmpfs::Mount(disk, "size=1m");
  if (!tmpfs) GTEST_SKIP() << "needs root and tmpfs to make a full disk";
  game = disk + "/game";
  stagingDir = disk + "/staging";
  // The first file inflates slowly, the second is stored random bytes that
  // fit alone but not after the first: a second worker fills the disk with
  // it before the first file is done.
  const std::string text = Letters(400000, 7, 26), noise = Noise(900000, 8);
  const std::vector<zw::Entry> entries = {
      {.name = "big0", .data = text},
      {.name = "big1", .data = noise, .method = 0},
      {.name = "small2", .data = "small"},
  };
  auto p = plan(entries);
  ASSERT_TRUE(p) << p.error().message();
  for (size_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    auto o = options(workers);
    base::Status st = updater::StageFiles(*p, archive, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "write " + game + "/big1: No space left on device");
    EXPECT_EQ(stagedNames(), (std::set<std::string>{"0", "1"}));
  }
}

}  // namespace
