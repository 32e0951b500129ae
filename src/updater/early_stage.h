// Staging while the archive downloads: its entries are read from the bytes
// as they arrive (see zip::StreamReader) on a thread of their own and
// written into a folder of their own inside the game folder. Behind a
// download faster than it (with more than one staging worker), it reads the
// rest from the archive file the download writes (".minecraft_update.zip"
// in the working folder) as it grows, and stops where it is once Adopt is
// called. After the download and the archive's check, each one that agrees
// with the central directory takes its step's place in the staging folder;
// the rest are staged from the archive file as before. Nothing it does is
// seen: a bad entry is simply not taken (staging it again reports it), and
// a failure of its own (a full disk, say) drops everything it staged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/download.h"
#include "updater/install_plan.h"

namespace updater {

class EarlyStage : public ArchiveSink {
 public:
  // Clears what a killed run left in the early staging folder of
  // pathToFolder (which exists: the run's lock made it) and makes it anew.
  // Null when that fails: then nothing is staged early. archiveSize, the
  // document's, bounds every entry.
  static std::unique_ptr<EarlyStage> Start(const std::string& pathToFolder,
                                           std::optional<int64_t> archiveSize);
  // Stops the thread; the folder goes with whatever is left in it.
  ~EarlyStage() override;

  void OnStart(int64_t announcedLength) override;
  void OnWritten(std::string_view bytes) override;

  // Once the whole archive was downloaded and plan made from it: waits for
  // the thread, then moves each staged file whose local entry agrees with
  // its step's entry (offset, name, method, flags, sizes, CRC-32) to
  // fileFor(step), with the bits of a file it replaces. Gives back, per
  // step, whether it is staged so.
  std::vector<bool> Adopt(const InstallPlan& plan,
                          const std::function<std::string(size_t)>& fileFor);

  struct State;

 private:
  explicit EarlyStage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace updater
