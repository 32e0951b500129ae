// The version check.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "updater/constants.h"
#include "updater/version_record.h"

namespace updater {

// Fetches the version document from the distribution server and decodes it.
// Fails with the request's error ("Get \"<url>\": <cause>", also for an
// answer outside 200-299: "unexpected status 503 Service Unavailable"), the
// body's read error or the decoding error.
// With signingKeys (the build setting's text, see release::ParseSigningKeys)
// the document's last line must be its signature by one of them, only the
// text before it is decoded, and it must give the archive's sha256 and size
// and its released time; else the error says which of these failed
// (release/signature.h). Without keys, released, expires and the announced
// updater (updater_*) are dropped: unsigned, they prove nothing.
// documentUrl is the program's built-in address of the document.
base::Result<MinecraftClient> CheckForUpdates(
    std::string_view signingKeys = "",
    std::string_view documentUrl = kVersionDocumentUrl);

// Refuses a signed document released more than release::kClockSlackSeconds
// after now (seconds, UTC; the caller's clock, so that tests can set it), older
// than the installed release, or past its expires:
//   version document released <t> is later than this computer's clock (<now>)
//   version document released <t> is older than the installed release (<t0>)
//   version document expired at <t>
// An installed release more than release::kClockSlackSeconds after now is not
// held against any document. A document without released (unsigned builds)
// passes; so does any document when installed is null or has no released.
base::Status CheckReleaseTime(const MinecraftClient& latest,
                              const MinecraftClient* installed, int64_t now);

}  // namespace updater
