// The download's check against the archive's digest and size, as the
// release format defines it (release/archive_digest.h).
#pragma once

#include "release/archive_digest.h"

namespace updater {

using release::ArchiveDigest;
using release::ExpectedArchive;

}  // namespace updater
