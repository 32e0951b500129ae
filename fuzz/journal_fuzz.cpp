// Fuzzes what repair reads from a journal any program could have written:
// the decoder, and the checks of its steps. A journal that decodes encodes
// back to a text that decodes to the same journal, and one whose steps pass
// the checks names only what a commit makes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/sha256.h"
#include "updater/journal.h"
#include "updater/journal_rules.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nearly every mutation breaks the checksum: an input without one gets
  // the right one appended, so that the parser and the checks are reached.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find("sum ") == std::string::npos) {
    crypto::Sha256 sha;
    sha.Update(text);
    text += "sum " + sha.HexDigest() + "\n";
  }
  bool done = false;
  auto journal = updater::DecodeJournal(text, &done);
  if (!journal) return 0;

  const std::string encoded = updater::EncodeJournal(*journal);
  bool again = true;
  auto decoded = updater::DecodeJournal(encoded, &again);
  if (!decoded || !(*decoded == *journal) || again)
    fail("a decoded journal does not encode back to itself");
  auto marked = updater::DecodeJournal(
      encoded + std::string(updater::kJournalDoneMark), &again);
  if (!marked || !again) fail("the done mark is not read back");

  const std::string folder =
      journal->folder.empty() ? std::string("/game") : journal->folder;
  if (!updater::CheckJournalSteps(*journal, folder)) return 0;
  const std::string staging = folder + "/.minecraft_update.staging/";
  for (const updater::JournalStep& step : journal->steps) {
    using Op = updater::JournalStep::Op;
    if (step.op == Op::kMakeOwnFolder &&
        (step.path.size() < 25 || step.path.substr(step.path.size() - 25) !=
                                      "/.minecraft_update.backup")) {
      fail("a folder step that is no backup folder passed");
    }
    if ((step.op == Op::kInstall && (!startsWith(step.path, staging) ||
                                     !startsWith(step.other, folder + "/"))) ||
        (step.op == Op::kMakeFolder && !startsWith(step.path, folder + "/"))) {
      fail("a step outside the game folder passed");
    }
  }
  return 0;
}
