#!/usr/bin/env python3
"""Incremental updates: what crosses the network, and how long it takes.

Builds quelt-updater and quelt-publish (Release) for a distribution server on
127.0.0.1, unpacks the "pack" workload of bench/workload.py into a tree and
publishes it with quelt-publish as release 1, then two releases after it:
  jar      one jar of median size (about 300 KB) replaced
  configs  ten config files changed
nginx serves them on loopback over HTTPS (HTTP/2), straight, through a
location with `limit_rate 20m` (a fast home line) and through one that
answers no ranges (`max_ranges 0`: the updater falls back to a whole
download), and logs every request with its Range and body bytes. A round runs, for each release and each line,
in an order that rotates from round to round:
  incremental  release 1 installed whole (outside the timing), then the
               updater run to the release: it fetches the central directory
               and the changed entries by Range
  whole        the same release into an empty game folder: the whole archive
For each release it prints the bytes and requests of the incremental run
(access log) against the archive's size (also from the server without
ranges), the median of the per-round ratios
whole / incremental of wall time for each line, and the peak RSS (GNU time).
nginx is stopped by its PID at the end, whatever happens.

  bench/incremental.py [--rounds 3] [--port 19120]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download import ROOT, sh, timed  # noqa: E402
import nginx  # noqa: E402
from whole_update import workload  # noqa: E402

LINES = {"loopback": "", "20m": "/slow", "norange": "/norange"}


def build(build_dir, port):
    sh("cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
       "-DQUELT_TESTS=OFF", "-DQUELT_DIST_HOST=127.0.0.1:%d" % port,
       "-DQUELT_WERROR=OFF")
    sh("nice", "-n", "10", "cmake", "--build", build_dir, "--target",
       "quelt-updater", "quelt-publish", "-j2")
    return (os.path.join(build_dir, "quelt-updater"),
            os.path.join(build_dir, "quelt-publish"))


def publish(publisher, tree, out, version, url, previous=None):
    shutil.rmtree(out, ignore_errors=True)
    argv = [publisher, "release", tree, "--version", str(version), "--forge",
            "47.2.0", "--url", url, "--out", out]
    argv += ["--previous", previous] if previous else ["--first"]
    sh(*argv, stderr=subprocess.DEVNULL)


def make_trees(archive, base):
    """Release 1's tree and the two changed ones (hard links where unchanged)."""
    one = os.path.join(base, "tree-1")
    with zipfile.ZipFile(archive) as z:
        z.extractall(one)
    rng = random.Random("quelt-incremental")
    trees = {}
    mods = sorted((os.path.getsize(os.path.join(one, "mods", n)), n)
                  for n in os.listdir(os.path.join(one, "mods")))
    size, name = mods[len(mods) // 2]
    jar = os.path.join(base, "tree-jar")
    shutil.copytree(one, jar, copy_function=os.link)
    target = os.path.join(jar, "mods", name)
    os.remove(target)
    with open(target, "wb") as f:
        f.write(rng.randbytes(size))
    trees["jar"] = (jar, "mods/%s (%d bytes)" % (name, size))

    configs = os.path.join(base, "tree-configs")
    shutil.copytree(one, configs, copy_function=os.link)
    found = sorted(os.path.join(d, n) for d, _, ns in os.walk(
        os.path.join(configs, "config")) for n in ns)
    for path in found[::len(found) // 10][:10]:
        with open(path, "rb") as f:
            text = f.read()
        os.remove(path)
        with open(path, "wb") as f:
            f.write(text + b"quelt.changed = true\n")
    trees["configs"] = (configs, "10 of %d configs" % len(found))
    return one, trees


def serve(release_dir, www, name, url):
    """Puts a release's archive at www/name and its document, pointing at
    url, at www/latest-version.yml (unsigned: the text may change)."""
    link = os.path.join(www, name)
    if os.path.lexists(link):
        os.remove(link)
    for entry in os.listdir(release_dir):
        if entry.endswith(".zip"):
            os.symlink(os.path.join(release_dir, entry), link)
    with open(os.path.join(release_dir, "latest-version.yml")) as f:
        doc = f.read()
    start = doc.index("url_upgrade: ")
    doc = doc[:start] + "url_upgrade: " + url + doc[doc.index("\n", start):]
    with open(os.path.join(www, "latest-version.yml"), "w") as f:
        f.write(doc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--port", type=int, default=19120)
    ap.add_argument("--build-dir",
                    default=os.path.join(ROOT, "build", "incremental-bench"))
    args = ap.parse_args()

    updater, publisher = build(args.build_dir, args.port)
    archive = workload(args.build_dir, "pack")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="quelt-incremental-bench-", dir=shm)
    server = None
    try:
        www = os.path.join(work, "www")
        os.mkdir(www)
        ca, crt, key = nginx.certs(work)
        # The lines of LINES: /slow/ a fast home line, /norange/ no ranges.
        server = nginx.start(work, www, crt, key, h2=args.port, logged=True,
                             locations={"/slow/": "limit_rate 20m;",
                                        "/norange/": "max_ranges 0;"})
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                  "SSL_CERT_DIR"):
            env.pop(k, None)
        log = open(os.path.join(work, "stderr.log"), "wb")
        base = "https://127.0.0.1:%d" % args.port

        one, trees = make_trees(archive, work)
        rel = {"1": os.path.join(work, "rel-1")}
        publish(publisher, one, rel["1"], 1, base + "/pack.zip")
        for kind, (tree, _) in trees.items():
            rel[kind] = os.path.join(work, "rel-" + kind)
            # quelt-publish wants a new address per release.
            publish(publisher, tree, rel[kind], 2, base + "/pack-2.zip",
                    rel["1"])
        shutil.rmtree(os.path.join(work, "tree-jar"))
        shutil.rmtree(os.path.join(work, "tree-configs"))
        shutil.rmtree(one)

        run_dir = os.path.join(work, "run")
        game = os.path.join(run_dir, "game")

        def update(release, line, fresh):
            """One updater run to release over line; (seconds, RSS KiB,
            archive requests, archive body bytes, CPU s)."""
            name = "pack-%s.zip" % release
            serve(rel[release], www, name, base + LINES[line] + "/" + name)
            if fresh:
                shutil.rmtree(run_dir, ignore_errors=True)
                os.makedirs(game)
            subprocess.run(["sync"], check=True)
            before = len(nginx.requests(work))
            seconds, rss, status, cpu = timed([updater, game], run_dir, env, log)
            if status != 0 or not os.path.exists(os.path.join(game, ".version.yml")):
                sys.exit("the update to release %s failed" % release)
            with open(os.path.join(game, ".version.yml")) as f:
                if not f.readline().startswith("version: %d" % (1 if release == "1" else 2)):
                    sys.exit("the update to release %s was not recorded" % release)
            fetched = [x for x in nginx.requests(work)[before:] if x[0].endswith(name)]
            return seconds, rss, len(fetched), sum(int(x[3]) for x in fetched), cpu

        contenders = [(kind, line, how) for kind in trees for line in LINES
                      for how in ("incremental", "whole")
                      if not (line == "norange" and how == "whole")]
        results = {c: [] for c in contenders}
        for r in range(args.rounds):
            k = r % len(contenders)
            for kind, line, how in contenders[k:] + contenders[:k]:
                if how == "incremental":
                    update("1", "loopback", True)  # the installed release 1
                    results[(kind, line, how)].append(update(kind, line, False))
                else:
                    results[(kind, line, how)].append(update(kind, line, True))
            print("round %d: " % (r + 1) + "  ".join(
                "%s/%s/%s %.2fs" % (c + (results[c][-1][0],)) for c in contenders),
                flush=True)
        shutil.rmtree(run_dir, ignore_errors=True)

        print("\npack: %d rounds, medians; bytes and requests of the archive "
              "(access log)" % args.rounds)
        print("| release | archive bytes | incremental: requests | bytes | "
              "of archive | whole / incremental, loopback | same, 20m | "
              "incremental wall loopback / 20m | peak RSS incr. / whole |")
        print("|---|---|---|---|---|---|---|---|---|")
        for kind, (_, what) in trees.items():
            size = next(os.path.getsize(os.path.join(rel[kind], n))
                        for n in os.listdir(rel[kind]) if n.endswith(".zip"))
            inc = results[(kind, "loopback", "incremental")]
            requests = statistics.median(x[2] for x in inc)
            fetched = statistics.median(x[3] for x in inc)

            def ratio(line):
                return statistics.median(
                    w[0] / i[0] for w, i in zip(results[(kind, line, "whole")],
                                                results[(kind, line, "incremental")]))

            peak = max(x[1] for line in ("loopback", "20m")
                       for x in results[(kind, line, "incremental")])
            whole_peak = max(x[1] for line in ("loopback", "20m")
                             for x in results[(kind, line, "whole")])
            print("| %s: %s | %d | %d | %d | %.3f%% | %.1f | %.1f | %.2fs / %.2fs | "
                  "%.1f / %.1f MiB |" % (
                      kind, what, size, requests, fetched, 100.0 * fetched / size,
                      ratio("loopback"), ratio("20m"),
                      statistics.median(x[0] for x in inc),
                      statistics.median(x[0] for x in results[(kind, "20m", "incremental")]),
                      peak / 1024, whole_peak / 1024))
        print("\nServer without ranges (the run to the release; medians)")
        print("| release | archive bytes | requests | bytes | of archive | wall |")
        print("|---|---|---|---|---|---|")
        for kind in trees:
            size = next(os.path.getsize(os.path.join(rel[kind], n))
                        for n in os.listdir(rel[kind]) if n.endswith(".zip"))
            runs = results[(kind, "norange", "incremental")]
            fetched = statistics.median(x[3] for x in runs)
            print("| %s | %d | %d | %d | %.3fx | %.2fs |" % (
                kind, size, statistics.median(x[2] for x in runs), fetched,
                fetched / size, statistics.median(x[0] for x in runs)))
    finally:
        if server is not None:
            nginx.stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
