#include "release/entry_names.h"

#include <array>

#include "base/text.h"
#include "release/case_rule.h"
#include "release/own_names.h"

namespace release {
namespace {

// Windows' reserved device names; one names no file in any folder, with
// any extension.
bool isDevice(std::string_view element) {
  std::string base(element.substr(0, element.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  base = base::text::Lower(base);
  static constexpr std::array<std::string_view, 6> kNames = {
      "con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view n : kNames) {
    if (base == n) return true;
  }
  if (!base.starts_with("com") && !base.starts_with("lpt")) return false;
  std::string_view digit = std::string_view(base).substr(3);
  // 0-9 and the superscripts one, two and three.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
         digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

// UTF-16 units of valid UTF-8 text.
size_t utf16Units(std::string_view text) {
  size_t units = 0;
  for (size_t at = 0; at < text.size();) {
    uint32_t rune = 0;
    const size_t n = base::text::DecodeRune(text, at, rune);
    units += rune >= 0x10000 ? 2 : 1;
    at += n == 0 ? 1 : n;
  }
  return units;
}

std::string elementProblem(std::string_view element) {
  if (element.empty() || element == "." || element == "..")
    return "has an empty, \".\" or \"..\" element";
  for (char c : element) {
    if (static_cast<unsigned char>(c) < 32 || c == 127)
      return "holds a control character, which Windows does not allow";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return std::string("holds \"") + c +
             "\", which Windows does not allow in a name";
    }
  }
  if (element.back() == '.' || element.back() == ' ') {
    return "has an element ending in a dot or space (" +
           base::text::Quote(element) + "), which Windows drops";
  }
  if (isDevice(element)) {
    return "names a Windows device (" + base::text::Quote(element) +
           "), which is no file in any folder";
  }
  if (utf16Units(element) > kMaxElementUnits) {
    return "has an element longer than " + std::to_string(kMaxElementUnits) +
           " characters";
  }
  return "";
}

}  // namespace

std::string EntryNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (!base::text::IsValidUtf8(name)) return "is not UTF-8";
  if (name.front() == '/') return "is absolute";
  if (name.find('\\') != std::string_view::npos)
    return "holds \"\\\", which the updater reads as a folder separator";
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    if (std::string why = elementProblem(name.substr(start, end - start));
        !why.empty()) {
      return why;
    }
    start = end + 1;
  }
  if (utf16Units(name) > kMaxNameUnits) {
    return "is longer than the Windows updater can write (" +
           std::to_string(kMaxNameUnits) + " characters)";
  }
  const std::string_view first = name.substr(0, name.find('/'));
  if (SameIgnoringCase(first, kVersionRecordName))
    return "is the version record's name";
  if (IsOwnName(name, true)) return "is one of the updater's own names";
  return "";
}

std::string EntryNames::Add(std::string_view name) {
  if (std::string why = EntryNameProblem(name); !why.empty()) return why;
  // The path and every folder on its way: "Mods/a.jar" and "mods/b.jar"
  // would land in one folder on Windows and in two elsewhere.
  for (size_t end = name.find('/');; end = name.find('/', end + 1)) {
    const std::string_view path = name.substr(0, end);
    auto [it, added] = byUpper_.try_emplace(UpperCase(path), path);
    if (!added && it->second != path)
      return "differs only in letter case from " +
             base::text::Quote(it->second);
    if (end == std::string_view::npos) break;
  }
  return "";
}

}  // namespace release
