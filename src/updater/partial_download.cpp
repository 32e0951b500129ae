#include "updater/partial_download.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "updater/constants.h"

namespace updater {
namespace {

namespace fs = platform::fs;
using release::kPartialValidatorName;

constexpr unsigned kArchivePermissions = 0666;

std::optional<uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return std::nullopt;
  return n;
}

// "a-b c-d ...": the spans in order, none overlapping; a span that is not
// well formed ends the list (a record cut short inside it).
std::vector<Span> spans(const std::string& text) {
  std::vector<Span> out;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    const size_t dash = item.find('-');
    if (dash == std::string::npos) break;
    auto first = number(item.substr(0, dash));
    auto last = number(item.substr(dash + 1));
    if (!first || !last || *last < *first) break;
    if (!out.empty() && *first <= out.back().last) break;
    out.push_back({*first, *last});
  }
  return out;
}

}  // namespace

bool PartialRecord::SameRelease(const std::string& u,
                                const release::ExpectedArchive& e) const {
  if (u != url) return false;
  if (!e.sha256.empty()) return e.sha256 == sha256;
  return e.size && size == e.size;
}

std::string RecordText(const PartialRecord& r) {
  std::string text = "url " + r.url + "\nsha256 " + r.sha256 + "\n";
  if (r.size) text += "size " + std::to_string(*r.size) + "\n";
  text += "validator " + r.validator + "\nfile " +
          std::to_string(r.file.volume) + " " + std::to_string(r.file.index) +
          "\n";
  if (r.done) {
    text += "done";
    for (const Span& s : *r.done)
      text += " " + std::to_string(s.first) + "-" + std::to_string(s.last);
    text += "\n";
  }
  return text;
}

std::optional<PartialRecord> ReadRecord() {
  // Never a FIFO or a link planted at its name.
  auto text = fs::ReadRegularFile(kPartialValidatorName);
  if (!text) return std::nullopt;
  PartialRecord r;
  bool file = false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value =
        space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "url") r.url = value;
    if (key == "sha256") r.sha256 = value;
    if (key == "validator") r.validator = value;
    if (key == "size") {
      auto n = number(value);
      if (n && *n <= INT64_MAX) r.size = static_cast<int64_t>(*n);
    }
    if (key == "file") {
      const size_t cut = value.find(' ');
      auto volume = number(value.substr(0, cut));
      auto index = cut == std::string::npos ? std::nullopt
                                            : number(value.substr(cut + 1));
      if (volume && index) {
        r.file = {*volume, *index};
        file = true;
      }
    }
    if (key == "done" || line == "done") r.done = spans(value);
  }
  if (r.url.empty() || r.validator.empty() || !file) return std::nullopt;
  return r;
}

// The run's lock keeps other runs away from these names meanwhile, and
// creating a file where a folder is fails on it.
void RemoveFile(const std::string& name) {
  auto there = fs::LinkStat(name);
  if (!there || there->kind != fs::Kind::kFolder || there->link)
    (void)fs::Remove(name);
}

base::Status WriteNew(const std::string& name, std::string_view content) {
  RemoveFile(name);
  auto file = fs::CreateNew(name, kArchivePermissions);
  if (!file) return file.error();
  return file->WriteAll(content);
}

void DiscardPartial() {
  RemoveFile(kUpdateArchiveName);
  RemoveFile(kPartialValidatorName);
}

bool OwnFile(const fs::File& file, const fs::FileKey& recorded) {
  auto identity = fs::IdentityOf(file);
  return identity && identity->regular && identity->links == 1 &&
         identity->key == recorded;
}

}  // namespace updater
