// Staging the file entries of a checked archive: each one inflated, checked
// and written to a staging file of its own, on a few workers at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "updater/install_plan.h"

namespace updater {

struct StageOptions {
  // The staging file of a step (a new file: nothing may be there).
  std::function<std::string(size_t step)> fileFor;
  // Steps whose staging file is there already (staged while the archive
  // was downloaded); empty: none.
  std::vector<bool> staged;
  // Called on the worker that wrote a step's file, once all of it was
  // written and checked, before the file is closed. Its failure is the
  // step's.
  std::function<base::Status(size_t step, platform::fs::File& file)>
      afterWritten;
  size_t workers = 1;
};

// Unpacks every file step of plan that is not staged yet from the archive
// at archivePath (the file plan.archive reads) into options.fileFor(step),
// its size and CRC-32 checked as it is read; a step that replaces a file
// keeps that file's permission bits. Failures name the step's target, as if
// the entry were written there. Whatever the number of workers, a failure
// is the one a single worker going through the steps in order would meet
// first, with the staging files of the later steps removed.
base::Status StageFiles(InstallPlan& plan, const std::string& archivePath,
                        StageOptions& options);

}  // namespace updater
