// The entry-name rule: which paths a release may ship (and list for removal)
// so that every player's updater, on any system, can install it. It holds
// the strictest system's rules (Windows') for everyone: a release is made
// once for all players.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace release {

// The longest path a release may name, in UTF-16 units (the form Windows
// counts): the Windows updater writes through the 32,767-unit long-path
// form, and the game folder in front takes some of that. Each element is at
// most 255 units.
inline constexpr size_t kMaxNameUnits = 32000;
inline constexpr size_t kMaxElementUnits = 255;

// Why a path inside the game folder (relative, "/" between elements, no
// trailing "/") cannot be installed by every player's updater, or "" when
// it can. Refused: empty, absolute, "\\", empty, "." and ".." elements,
// names that are not UTF-8, control characters and <>:"|?*, an element
// ending in a dot or space, Windows device names (CON, NUL.txt, COM1.log,
// ...), paths or elements too long, the updater's own names and the
// version record's (under the case rule).
std::string EntryNameProblem(std::string_view name);

// The names of one release, checked one by one and against each other.
class EntryNames {
 public:
  // Why name cannot join the names added before: EntryNameProblem's
  // answer, or
  //   differs only in letter case from "<earlier path>"
  // when it, or a folder on its way, is the same name as an earlier path
  // under the case rule (case_rule.h) but not the same text. The same path
  // added again is no problem. "" when fine.
  std::string Add(std::string_view name);

 private:
  std::unordered_map<std::string, std::string> byUpper_;  // by UpperCase
};

}  // namespace release
