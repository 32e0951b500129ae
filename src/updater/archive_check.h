// The updater's own archive check: what an installation verifies before it
// changes anything on disk.
#pragma once

#include <string>

#include "base/result.h"

namespace updater {

// Checks the update archive at archivePath as an installation into
// pathToFolder would, without changing anything: the archive opens and its
// central directory reads; every entry name stays inside the folder ("zip:
// insecure file path"); no entry is encrypted ("zip: encrypted entries are
// not supported") or compressed with a method other than stored and deflate
// ("zip: unsupported compression algorithm"); entries lie inside the file
// and share no bytes ("zip: not a valid zip file"); every target path fits
// the platform ("open <path>: <reason>") and is not blocked by what is in
// the folder or by an earlier entry ("open <path>: is a directory" for a
// folder where a file goes, "mkdir <path>: <reason>" for a file where a
// folder goes). The entries' data is not read: a damaged one shows only
// when it is unpacked. A folder that does not exist blocks nothing.
base::Status CheckArchive(const std::string& archivePath,
                          const std::string& pathToFolder);

}  // namespace updater
