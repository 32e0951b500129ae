// The pack author's signing key: a file holding one line, the base64 of
// the 64-byte Ed25519 secret key (libsodium's form: seed, then public key).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace publish {

// Makes a key pair and writes the secret key to a new file, readable by its
// owner only, making missing parent folders (for the owner alone); an
// existing file is never overwritten ("open <path>: File exists"). Gives
// back the public key in base64, the form the updater's QUELT_SIGNING_KEY
// build setting takes.
base::Result<std::string> MakeKey(const std::string& path);

// The secret key in a key file. Fails with the read error,
//   <path> is not a quelt-publish secret key
// or, where the system has permission bits, for a file others may read:
//   secret key file <path> can be read by others (mode 0644); run: chmod 600
//   <path>
base::Result<std::string> ReadSecretKey(const std::string& path);

// The raw public keys that value gives: base64 public keys separated by
// commas, or the name of a file holding them. Fails with the read error or
// release::ParseSigningKeys' error.
base::Result<std::vector<std::string>> ReadPublicKeys(const std::string& value);

// Fails as ReadSecretKey describes when others may read the file; passes
// where the system has no permission bits (access is the ACLs' there).
base::Status CheckOwnerOnly(const std::string& path);

}  // namespace publish
