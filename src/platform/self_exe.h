// The running program's own file: where it is, replacing it with a new
// one, and handing the run to that new one.
//
// Replacing takes two renames that follow each other directly. Windows lets
// no one replace or remove the file of a running program, only rename it,
// so MoveAside renames it away first and PutInPlace renames the new file to
// its name, both written through to the disk before they return. A POSIX
// system renames over a running program's file in one step: MoveAside does
// nothing there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::self_exe {

// The running program's file, as an absolute path. Fails with
// "open <what was found>: ..." when the system cannot say.
base::Result<std::string> Path();

// Windows: renames exe to aside, replacing a file there. POSIX: nothing.
// Fails with "open <aside>: ...".
base::Status MoveAside(const std::string& exe, const std::string& aside);

// Puts the file at fresh in the place of exe (which MoveAside cleared on
// Windows); the folder's change reaches the disk before it returns. Fails
// with "open <exe>: ...", fresh then stays.
base::Status PutInPlace(const std::string& fresh, const std::string& exe);

// Runs exe with args (args[0] names the program) and with the environment
// variable marker set to "1", on the same console and standard streams,
// waits for it to end and gives back its exit status. POSIX: the process
// becomes exe (nothing after a successful call runs). Fails with
// "start <exe>: ..." when it cannot be started.
base::Result<int> RunInstead(const std::string& exe,
                             const std::vector<std::string>& args,
                             std::string_view marker);

}  // namespace platform::self_exe
