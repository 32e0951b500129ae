#include "base/path.h"

namespace base::path {
namespace {

char separatorOf(Flavor flavor) {
  return flavor == Flavor::kWindows ? '\\' : '/';
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool IsSeparator(Flavor flavor, char c) {
  return c == '/' || (flavor == Flavor::kWindows && c == '\\');
}

size_t VolumeNameLength(Flavor flavor, std::string_view p) {
  if (flavor != Flavor::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  // UNC: two separators, a server name, one separator, a share name.
  auto sep = [&](size_t i) {
    return i < p.size() && IsSeparator(flavor, p[i]);
  };
  if (p.size() >= 5 && sep(0) && sep(1) && !sep(2) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !sep(n)) ++n;
    if (n < p.size()) {
      ++n;
      if (n < p.size() && !sep(n)) {
        while (n < p.size() && !sep(n)) ++n;
        return n;
      }
    }
  }
  return 0;
}

std::string Clean(Flavor flavor, std::string_view original) {
  const char sep = separatorOf(flavor);
  size_t volLen = VolumeNameLength(flavor, original);
  std::string volume(original.substr(0, volLen));
  if (flavor == Flavor::kWindows) {
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view p = original.substr(volLen);
  if (p.empty()) {
    if (volLen > 1 && original[1] != ':') return volume;  // UNC share
    return volume + ".";
  }
  const bool rooted = IsSeparator(flavor, p[0]);
  std::string out;
  size_t dotdot = 0;  // where ".." may no longer backtrack
  if (rooted) {
    out.push_back(sep);
    dotdot = 1;
  }
  size_t r = 0;
  const size_t n = p.size();
  while (r < n) {
    if (IsSeparator(flavor, p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || IsSeparator(flavor, p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && r + 1 < n && p[r + 1] == '.' &&
               (r + 2 == n || IsSeparator(flavor, p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(flavor, out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back(sep);
      }
      while (r < n && !IsSeparator(flavor, p[r])) out.push_back(p[r++]);
    }
  }
  if (out.empty()) out.push_back('.');
  if (flavor == Flavor::kWindows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    // A first element with a colon would read as a drive: keep it relative.
    if (volume.empty()) {
      size_t firstEnd = out.find('\\');
      if (out.substr(0, firstEnd).find(':') != std::string::npos) {
        out.insert(0, ".\\");
      }
    }
  }
  return volume + out;
}

std::string Join(Flavor flavor, std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) {
      const bool bareDrive = flavor == Flavor::kWindows && joined.size() == 2 &&
                             joined[1] == ':' &&
                             VolumeNameLength(flavor, joined) == 2;
      if (!bareDrive && !IsSeparator(flavor, joined.back())) {
        joined.push_back(separatorOf(flavor));
      }
    }
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(flavor, joined);
}

std::string Dir(Flavor flavor, std::string_view p) {
  size_t volLen = VolumeNameLength(flavor, p);
  size_t i = p.size();
  while (i > volLen && !IsSeparator(flavor, p[i - 1])) --i;
  std::string dir = Clean(flavor, p.substr(volLen, i - volLen));
  if (dir == "." && volLen > 2) return std::string(p.substr(0, volLen));
  return std::string(p.substr(0, volLen)) + dir;
}

}  // namespace base::path
