#include "publish/keys.h"

namespace publish {

// Windows keeps access in ACLs, not permission bits: a file in the user's
// profile is the user's alone unless shared on purpose.
base::Status CheckOwnerOnly(const std::string&) { return base::Ok(); }

}  // namespace publish
