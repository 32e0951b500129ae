// quelt-publish: the pack author's side of quelt-updater. Makes a signing
// key, publishes a release (archive, version document, signature) and
// checks a published release as the updater would.
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/args.h"
#include "publish/keys.h"
#include "publish/release.h"
#include "publish/verify.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  quelt-publish keygen KEYFILE\n"
    "  quelt-publish release NEW_TREE --version N --forge V --url URL "
    "--out DIR\n"
    "                [--previous PREV_DIR] [--key KEYFILE]\n"
    "  quelt-publish verify DIR [--key PUBLIC_KEYS]\n";

void out(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

int fail(const std::string& message) {
  std::fputs(("Error: " + message + "\n").c_str(), stderr);
  return 1;
}

int usage(const std::string& problem) {
  std::fputs(("quelt-publish: " + problem + "\n" + kUsage).c_str(), stderr);
  return 2;
}

// One positional argument and "--name value" options from a fixed set.
struct Parsed {
  std::string positional;
  std::map<std::string, std::string> options;
};

bool parse(const std::vector<std::string>& args,
           const std::vector<std::string>& known, Parsed& parsed,
           std::string& problem) {
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) {
      bool isKnown = false;
      for (const std::string& k : known) isKnown |= (a == "--" + k);
      if (!isKnown) return problem = "unknown option " + a, false;
      if (i + 1 >= args.size()) return problem = a + " needs a value", false;
      parsed.options[a.substr(2)] = args[++i];
    } else if (parsed.positional.empty()) {
      parsed.positional = a;
    } else {
      return problem = "unexpected argument " + a, false;
    }
  }
  if (parsed.positional.empty()) return problem = "missing argument", false;
  return true;
}

int keygen(const Parsed& p) {
  auto publicKey = publish::MakeKey(p.positional);
  if (!publicKey) return fail(publicKey.error().message());
  out("Secret key written to " + p.positional +
      " (keep it private; it is never overwritten).");
  out("Public key: " + *publicKey);
  out("Build the updater that trusts it:");
  out("  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release "
      "-DQUELT_DIST_HOST=<host> -DQUELT_SIGNING_KEY=" +
      *publicKey);
  return 0;
}

int release(const Parsed& p) {
  publish::ReleaseOptions o;
  o.tree = p.positional;
  for (const char* required : {"version", "forge", "url", "out"}) {
    if (!p.options.contains(required))
      return usage(std::string("release needs --") + required);
  }
  const std::string& version = p.options.at("version");
  const char* end = version.data() + version.size();
  auto parsed = std::from_chars(version.data(), end, o.version);
  if (version.empty() || parsed.ec != std::errc() || parsed.ptr != end)
    return usage("--version " + version + " is not a whole number");
  o.forge = p.options.at("forge");
  o.url = p.options.at("url");
  o.out = p.options.at("out");
  if (p.options.contains("previous")) o.previous = p.options.at("previous");
  if (p.options.contains("key")) o.keyFile = p.options.at("key");

  auto summary = publish::Release(o);
  if (!summary) return fail(summary.error().message());
  out("Archive: " + summary->archivePath + " (" +
      std::to_string(summary->entries) + " entries, " +
      std::to_string(summary->contentBytes) + " bytes packed into " +
      std::to_string(summary->archiveBytes) + ")");
  out("Version document: " + summary->documentPath + " (version " +
      std::to_string(o.version) + ", " + std::to_string(summary->removedPaths) +
      " paths to remove)");
  out(summary->signaturePath.empty() ? "Not signed (no --key)."
                                     : "Signature: " + summary->signaturePath);
  return 0;
}

int verify(const Parsed& p) {
  std::string keys = p.options.contains("key") ? p.options.at("key") : "";
  auto summary = publish::Verify(p.positional, keys);
  if (!summary) return fail(summary.error().message());
  out("Release " + std::to_string(summary->version) +
      " is good: " + std::to_string(summary->entries) + " entries, " +
      std::to_string(summary->contentBytes) + " bytes unpacked, " +
      std::to_string(summary->archiveBytes) + " bytes to download, " +
      std::to_string(summary->removedPaths) + " paths to remove, " +
      (summary->signatureChecked ? "signature verified."
                                 : "signature not checked (no --key)."));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::args::SetUpConsole();
  const std::vector<std::string> args = platform::args::Arguments(argc, argv);
  if (args.size() < 2) return usage("missing command");
  const std::string& command = args[1];
  Parsed parsed;
  std::string problem;
  if (command == "keygen") {
    if (!parse(args, {}, parsed, problem)) return usage(problem);
    return keygen(parsed);
  }
  if (command == "release") {
    if (!parse(args, {"version", "forge", "url", "out", "previous", "key"},
               parsed, problem)) {
      return usage(problem);
    }
    return release(parsed);
  }
  if (command == "verify") {
    if (!parse(args, {"key"}, parsed, problem)) return usage(problem);
    return verify(parsed);
  }
  return usage("unknown command " + command);
}
