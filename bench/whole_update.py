#!/usr/bin/env python3
"""A whole update against the obvious alternatives.

Builds quelt-updater (Release) for a distribution server on 127.0.0.1, makes
the workloads with bench/workload.py (cached in the build folder), serves
them and a version document with nginx on loopback (the document over HTTPS;
the archive over HTTPS with HTTP/2, or over plain HTTP), and runs side by
side, each into a fresh game folder after a `sync` (outside the timing), in
an order that rotates every round:
  ours         quelt-updater <game>: document, download (entries staged as
               they arrive), unpack on one worker per core, record, archive
               removed (standard error to a file)
  ours/1       the same with one staging worker (QUELT_STAGING_WORKERS=1)
  ours+digest  (--digest) with sha256 and size in the document, so that the
               download is hashed and counted as it arrives
  curl+unzip   curl -s -o pack.zip URL && unzip -o -q pack.zip -d <game>
  curl+bsdtar  curl -s -o pack.zip URL && bsdtar -xf pack.zip -C <game>
For each workload and protocol it prints each round, then the medians of the
per-round ratios and the peak RSS. nginx is stopped by its PID at the end,
whatever happens.

  bench/whole_update.py [--rounds 7] [--port 18820] [--kinds pack,small]
                        [--protocols https,http] [--digest]
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download import ROOT, sh, timed  # noqa: E402
import nginx  # noqa: E402


def build(build_dir, port):
    sh("cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
       "-DQUELT_TESTS=OFF", "-DQUELT_DIST_HOST=127.0.0.1:%d" % port)
    sh("nice", "-n", "10", "cmake", "--build", build_dir, "--target",
       "quelt-updater", "-j2")
    return os.path.join(build_dir, "quelt-updater")


def workload(build_dir, kind):
    path = os.path.join(build_dir, kind + ".zip")
    if not os.path.exists(path):
        sh(sys.executable, os.path.join(ROOT, "bench", "workload.py"), kind,
           path + ".tmp")
        os.replace(path + ".tmp", path)
    return path


def tree_size(root):
    return sum(os.path.getsize(os.path.join(d, f))
               for d, _, files in os.walk(root) for f in files)


def bench(kind, protocol, archive, args, updater, work, www, ca, env, log):
    """Runs the rounds of one workload over one protocol and prints them."""
    name = kind + ".zip"
    link = os.path.join(www, name)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(archive, link)
    if protocol == "https":
        url = "https://127.0.0.1:%d/%s" % (args.port, name)
    else:
        url = "http://127.0.0.1:%d/%s" % (args.port + 2, name)
    plain = "version: 2\nforge_version: 47.2.0\nurl_upgrade: %s\nfiles: []\n" % url
    with open(archive, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    documents = {"ours+digest": plain + "sha256: %s\nsize: %d\n" % (
        digest, os.path.getsize(archive))}
    run_dir = os.path.join(work, "run")
    game = os.path.join(run_dir, "game")
    fetch = "curl -s --cacert %s -o pack.zip %s" % (ca, url)
    runs = {
        "ours": [updater, game],
        "ours/1": [updater, game],
        "curl+unzip": ["sh", "-c", fetch + " && unzip -o -q pack.zip -d game"],
        "curl+bsdtar": ["sh", "-c", fetch + " && mkdir -p game && bsdtar -xf pack.zip -C game"],
    }
    if args.digest:
        runs["ours+digest"] = [updater, game]
    one = dict(env, QUELT_STAGING_WORKERS="1")
    expected = None
    times = {n: [] for n in runs}
    peaks = dict.fromkeys(runs, 0)
    order = list(runs)
    for r in range(args.rounds):
        t = {}
        k = r % len(order)
        for n in order[k:] + order[:k]:
            with open(os.path.join(www, "latest-version.yml"), "w") as f:
                f.write(documents.get(n, plain))
            shutil.rmtree(run_dir, ignore_errors=True)
            os.makedirs(run_dir)
            subprocess.run(["sync"], check=True)
            seconds, rss, status, _ = timed(runs[n], run_dir, one if n == "ours/1" else env, log)
            ours = n.startswith("ours")
            if ours and not os.path.exists(os.path.join(game, ".version.yml")):
                log.flush()
                with open(log.name, "rb") as f:
                    tail = f.read()[-600:].decode(errors="replace")
                sys.exit("%s did not record the update:\n%s" % (n, tail))
            size = tree_size(game) - (
                os.path.getsize(os.path.join(game, ".version.yml")) if ours else 0)
            if status != 0 or (expected is not None and size != expected):
                sys.exit("%s failed (status %d, %d bytes unpacked)" % (n, status, size))
            if ours and os.path.exists(os.path.join(run_dir, ".minecraft_update.zip")):
                sys.exit("ours left the archive behind")
            expected = size
            t[n] = seconds
            times[n].append(seconds)
            peaks[n] = max(peaks[n], rss)
        print("%s %s round %d: " % (kind, protocol, r + 1) +
              "  ".join("%s %.3fs" % (n, t[n]) for n in runs), flush=True)
    shutil.rmtree(run_dir, ignore_errors=True)

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(times[a], times[b]))
    print("\n%s over %s: archive %d bytes, unpacked %d bytes, %d paired rounds,"
          " medians of per-round ratios" % (kind, protocol, os.path.getsize(archive),
                                            expected, args.rounds))
    for n in [x for x in runs if x.startswith("ours")]:
        print("  %-12s /(curl+unzip) %.2f  /(curl+bsdtar) %.2f  median %.2fs"
              % (n, ratio(n, "curl+unzip"), ratio(n, "curl+bsdtar"),
                 statistics.median(times[n])))
    print("  ours/(ours/1) %.2f" % ratio("ours", "ours/1"))
    if args.digest:
        print("  (ours+digest)/ours %.3f" % ratio("ours+digest", "ours"))
    print("  peak RSS: " + "  ".join("%s %.1f MiB" % (k2, v / 1024) for k2, v in peaks.items()))
    print(flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--port", type=int, default=18820)
    ap.add_argument("--kinds", default="pack,small")
    ap.add_argument("--protocols", default="https,http")
    ap.add_argument("--digest", action="store_true")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "whole-bench"))
    args = ap.parse_args()

    updater = build(args.build_dir, args.port)
    archives = {k: workload(args.build_dir, k) for k in args.kinds.split(",")}
    work = tempfile.mkdtemp(prefix="quelt-whole-bench-")
    server = None
    try:
        www = os.path.join(work, "www")
        os.mkdir(www)
        ca, crt, key = nginx.certs(work)
        server = nginx.start(work, www, crt, key, h2=args.port, http=args.port + 2)
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                  "QUELT_STAGING_WORKERS", "SSL_CERT_DIR"):
            env.pop(k, None)
        log = open(os.path.join(work, "stderr.log"), "wb")
        for kind, archive in archives.items():
            for protocol in args.protocols.split(","):
                bench(kind, protocol, archive, args, updater, work, www, ca, env, log)
    finally:
        if server is not None:
            nginx.stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
