// The account of the user running the process, and the environment.
#pragma once

#include <string>

#include "base/result.h"

namespace platform::account {

// Succeeds when the current user's account can be looked up; the error
// says why it cannot.
base::Status LookupCurrentUser();

// The value of an environment variable; unset reads as empty.
std::string Getenv(const char* name);

}  // namespace platform::account
