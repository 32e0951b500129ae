// quelt-publish: the pack author's side of quelt-updater. Makes a signing
// key, publishes a release (archive and signed version document) and checks
// a published release as the updater would.
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/args.h"
#include "publish/keys.h"
#include "publish/release.h"
#include "publish/verify.h"
#include "release/own_names.h"
#include "release/time.h"

#ifndef QUELT_VERSION
#define QUELT_VERSION "unknown"
#endif

namespace {

constexpr const char* kToolHelp =
    "usage: quelt-publish COMMAND [options]   (quelt-publish COMMAND --help)\n"
    "\n"
    "  keygen KEYFILE      make a signing key\n"
    "  release TREE ...    pack TREE as a new release\n"
    "  verify DIR ...      check a release folder as the updater would\n"
    "\n"
    "  --help              this text\n"
    "  --version           the tool's version\n";

constexpr const char* kKeygenHelp =
    "usage: quelt-publish keygen KEYFILE\n"
    "\n"
    "Writes a new secret signing key to KEYFILE (never overwritten; missing\n"
    "folders are made; readable by you alone) and prints its public key, the\n"
    "value of the updater's QUELT_SIGNING_KEY build setting.\n";

constexpr const char* kReleaseHelp =
    "usage: quelt-publish release TREE --version N --forge V --url URL\n"
    "           --out DIR (--previous PREV_DIR | --first)\n"
    "           [--key KEYFILE] [--previous-public-key KEY[,KEY]]\n"
    "           [--expires DAYS] [--updater EXE]\n"
    "\n"
    "Packs TREE (the game folder as players should have it) into DIR (new or\n"
    "empty): the archive named by URL's last element, latest-version.yml and,\n"
    "signed, latest-version.yml.sig for updaters built before the signature\n"
    "line. Paths the previous release had and TREE lacks are removed.\n"
    "\n"
    "  --version N         the release number (not the previous one's)\n"
    "  --forge V           the Forge version\n"
    "  --url URL           where players download the archive\n"
    "  --out DIR           a new or empty folder for the release\n"
    "  --previous PREV_DIR the folder of the release before this one "
    "(checked)\n"
    "  --first             the pack's first release: no previous one\n"
    "  --key KEYFILE       the secret key to sign with (from keygen)\n"
    "  --previous-public-key KEY[,KEY]\n"
    "                      the public key(s) the previous release was signed\n"
    "                      with, after a key change (text or a file)\n"
    "  --expires DAYS      players' updaters refuse the document DAYS after\n"
    "                      its release (publish again before then)\n"
    "  --updater EXE       a new Windows updater (scripts/build-windows\n"
    "                      --updater-version N) that players' updaters put\n"
    "                      in their own place; without it the previous\n"
    "                      release's is announced again\n";

constexpr const char* kVerifyHelp =
    "usage: quelt-publish verify DIR [--public-key KEY[,KEY]]\n"
    "\n"
    "Checks the release in DIR as the updater would: the document, with KEY\n"
    "its signature (text, or a file holding it), the archive's digest, size\n"
    "and every entry, the paths to remove, and an announced updater's\n"
    "digest and size.\n";

void out(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

int fail(const std::string& message) {
  // Every line of a list of problems reads as an error of its own.
  size_t start = 0;
  for (;;) {
    size_t end = message.find('\n', start);
    std::fputs(("Error: " + message.substr(start, end - start) + "\n").c_str(),
               stderr);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 1;
}

int usage(const std::string& problem, const char* help) {
  std::fputs(("quelt-publish: " + problem + "\n" + help).c_str(), stderr);
  return 2;
}

// One positional argument, "--name value" options and "--name" flags, each
// from a fixed set.
struct Parsed {
  std::string positional;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  bool help = false;
  std::string get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? "" : it->second;
  }
};

bool parse(const std::vector<std::string>& args,
           const std::vector<std::string>& known,
           const std::vector<std::string>& knownFlags, Parsed& parsed,
           std::string& problem) {
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      parsed.help = true;
      return true;
    }
    if (a.starts_with("--")) {
      const std::string name = a.substr(2);
      bool isFlag = false, isKnown = false;
      for (const std::string& k : knownFlags) isFlag |= (name == k);
      for (const std::string& k : known) isKnown |= (name == k);
      if (isFlag) {
        parsed.flags.insert(name);
        continue;
      }
      if (!isKnown) return problem = "unknown option " + a, false;
      if (i + 1 >= args.size()) return problem = a + " needs a value", false;
      if (parsed.options.contains(name))
        return problem = a + " given twice", false;
      parsed.options[name] = args[++i];
    } else if (parsed.positional.empty()) {
      parsed.positional = a;
    } else {
      return problem = "unexpected argument " + a, false;
    }
  }
  if (parsed.positional.empty()) return problem = "missing argument", false;
  return true;
}

bool wholeNumber(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  auto parsed = std::from_chars(text.data(), end, value);
  return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

int runKeygen(const Parsed& p) {
  auto publicKey = publish::MakeKey(p.positional);
  if (!publicKey) return fail(publicKey.error().message());
  out("Secret key written to " + p.positional +
      " (keep it private; it is never overwritten).");
  out("Public key: " + *publicKey);
  out("Build the updater that trusts it:");
  out("  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release "
      "-DQUELT_DIST_HOST=<host> -DQUELT_SIGNING_KEY=" +
      *publicKey);
  out("  or, for Windows: scripts/build-windows --for <host> --public-key " +
      *publicKey);
  return 0;
}

int runRelease(const Parsed& p) {
  publish::ReleaseOptions o;
  o.tree = p.positional;
  for (const char* required : {"version", "forge", "url", "out"}) {
    if (!p.options.contains(required))
      return usage(std::string("release needs --") + required, kReleaseHelp);
  }
  if (!wholeNumber(p.get("version"), o.version))
    return usage("--version " + p.get("version") + " is not a whole number",
                 kReleaseHelp);
  if (p.options.contains("expires")) {
    int64_t days = 0;
    if (!wholeNumber(p.get("expires"), days) || days < 1 || days > 36500)
      return usage("--expires " + p.get("expires") +
                       " is not a number of days (1 to 36500)",
                   kReleaseHelp);
    o.expiresDays = days;
  }
  o.forge = p.get("forge");
  o.url = p.get("url");
  o.out = p.get("out");
  o.previous = p.get("previous");
  o.first = p.flags.contains("first");
  o.keyFile = p.get("key");
  o.previousPublicKeys = p.get("previous-public-key");
  o.updater = p.get("updater");
  if (o.first == !o.previous.empty()) {
    return usage(o.first ? "--first and --previous exclude each other"
                         : "release needs --previous PREV_DIR (the release "
                           "before it), or --first for a pack's first release",
                 kReleaseHelp);
  }

  auto s = publish::Release(o);
  if (!s) return fail(s.error().message());
  if (s->previousInFuture) {
    out("The previous release was stamped " +
        release::FormatTime(*s->previousInFuture) +
        ", more than a day after this computer's clock: players' updaters "
        "refused it or will pass over it. This release is stamped with the "
        "clock.");
  }
  out("Packed " + std::to_string(s->files) + " files (" +
      std::to_string(s->contentBytes) + " bytes) into " + s->archivePath +
      " (" + std::to_string(s->archiveBytes) + " bytes).");
  out("Version document: " + s->documentPath + " (version " +
      std::to_string(o.version) + ", released " +
      release::FormatTime(s->released) +
      (s->expires ? ", expires " + release::FormatTime(*s->expires) : "") +
      ", " + std::to_string(s->removedPaths) + " paths to remove).");
  if (s->signaturePath.empty()) {
    out("Not signed (no --key): only updaters built without a signing key "
        "take it.");
  } else {
    out("Signed with the key " + s->keyFingerprint + "; " + s->signaturePath +
        " is for updaters built before the signature line.");
  }
  if (!s->updaterPath.empty()) {
    out("Updater: " + s->updaterPath + " (updater version " +
        std::to_string(s->updaterVersion) +
        (s->updaterCarried ? ", announced again" : "") +
        "): Windows updaters below it replace themselves with it.");
  }
  out("Upload in this order, the document last:");
  out("  1. " + s->archivePath);
  int step = 2;
  if (!s->updaterPath.empty())
    out("  " + std::to_string(step++) + ". " + s->updaterPath);
  if (!s->signaturePath.empty())
    out("  " + std::to_string(step++) + ". " + s->signaturePath);
  out("  " + std::to_string(step) + ". " + s->documentPath);
  // A cache that keeps the document hides a release from players.
  out("Serve " + std::string(release::kDocumentName) +
      " with \"Cache-Control: no-cache\" (see the README), so that no cache "
      "hands players an older release.");
  return 0;
}

int runVerify(const Parsed& p) {
  auto summary = publish::Verify(p.positional, p.get("public-key"));
  if (!summary) return fail(summary.error().message());
  out("Release " + std::to_string(summary->version) +
      " is good: " + std::to_string(summary->entries) + " entries, " +
      std::to_string(summary->contentBytes) + " bytes unpacked, " +
      std::to_string(summary->archiveBytes) + " bytes to download, " +
      std::to_string(summary->removedPaths) + " paths to remove, " +
      (summary->updaterVersion
           ? "updater version " + std::to_string(*summary->updaterVersion) +
                 " checked, "
           : "") +
      (summary->signatureChecked ? "signature verified."
                                 : "signature not checked (no --public-key)."));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::args::SetUpConsole();
  const std::vector<std::string> args = platform::args::Arguments(argc, argv);
  if (args.size() < 2) return usage("missing command", kToolHelp);
  const std::string& command = args[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kToolHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    out(std::string("quelt-publish ") + QUELT_VERSION);
    return 0;
  }
  struct Command {
    const char* name;
    std::vector<std::string> options, flags;
    const char* help;
    int (*run)(const Parsed&);
  };
  const Command commands[] = {
      {"keygen", {}, {}, kKeygenHelp, runKeygen},
      {"release",
       {"version", "forge", "url", "out", "previous", "key",
        "previous-public-key", "expires", "updater"},
       {"first"},
       kReleaseHelp,
       runRelease},
      {"verify", {"public-key"}, {}, kVerifyHelp, runVerify},
  };
  for (const Command& c : commands) {
    if (command != c.name) continue;
    Parsed parsed;
    std::string problem;
    // verify's key is a public one; a secret key file there is a mix-up.
    if (command == "verify") {
      for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--key")
          return usage(
              "verify takes --public-key KEY (the public key); --key is "
              "release's secret key file",
              c.help);
      }
    }
    if (!parse(args, c.options, c.flags, parsed, problem))
      return usage(problem, c.help);
    if (parsed.help) {
      std::fputs(c.help, stdout);
      return 0;
    }
    return c.run(parsed);
  }
  return usage("unknown command " + command, kToolHelp);
}
