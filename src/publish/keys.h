// The pack author's signing key: a file holding one line, the base64 of
// the 64-byte Ed25519 secret key (libsodium's form: seed, then public key).
#pragma once

#include <string>

#include "base/result.h"

namespace publish {

// Makes a key pair and writes the secret key to a new file, readable by its
// owner only; an existing file is never overwritten ("open <path>: File
// exists"). Gives back the public key in base64, the form the updater's
// QUELT_SIGNING_KEY build setting takes.
base::Result<std::string> MakeKey(const std::string& path);

// The secret key in a key file; fails with the read error or
//   <path> is not a quelt-publish secret key
base::Result<std::string> ReadSecretKey(const std::string& path);

}  // namespace publish
