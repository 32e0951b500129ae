#!/usr/bin/env python3
"""A whole update against the obvious alternatives, on the "pack" workload.

Builds quelt-updater (Release) for a distribution server on 127.0.0.1, makes
the "pack" archive with bench/workload.py (cached in the build folder), serves
it and a version document with nginx (HTTPS, HTTP/2) on loopback, and runs
side by side, each into a fresh game folder, in an order that rotates every
round:
  ours         quelt-updater <game>: document, download, unpack, record,
               archive removed (standard error to a file)
  ours+digest  the same with sha256 and size in the document, so that the
               download is hashed and counted as it arrives, in pieces (a
               published document pins its archive so: the players' run)
  curl+unzip   curl -s -o pack.zip URL && unzip -o -q pack.zip -d <game>
  curl+bsdtar  curl -s -o pack.zip URL && bsdtar -xf pack.zip -C <game>
With --flush also:
  ours-noflush      quelt-updater built with QUELT_FLUSH=OFF (nothing flushed)
  curl+bsdtar+sync  curl && bsdtar -xf && sync: the peer with its data on disk
and with --before REV also "before": quelt-updater built from the source at
git revision REV. `sync` runs between the runs, outside the timing.
It prints each round, then the medians of the per-round ratios (also
ours+digest / ours: what the digest costs), of the CPU time (user + system)
against before's, peak RSS and the load average at the start and the end.
nginx is stopped by its PID at the end, whatever happens.

  bench/whole_update.py [--rounds 7] [--port 18820] [--flush] [--before REV]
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


def build(build_dir, port, source=ROOT, *options):
    sh("cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
       "-DQUELT_TESTS=OFF", "-DQUELT_DIST_HOST=127.0.0.1:%d" % port, *options)
    sh("nice", "-n", "10", "cmake", "--build", build_dir, "--target",
       "quelt-updater", "-j2")
    return os.path.join(build_dir, "quelt-updater")


def pack(build_dir):
    path = os.path.join(build_dir, "pack.zip")
    if not os.path.exists(path):
        sh(sys.executable, os.path.join(ROOT, "bench", "workload.py"), "pack",
           path + ".tmp")
        os.replace(path + ".tmp", path)
    return path


def tree_size(root):
    return sum(os.path.getsize(os.path.join(d, f))
               for d, _, files in os.walk(root) for f in files)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--port", type=int, default=18820)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "whole-bench"))
    ap.add_argument("--flush", action="store_true")
    ap.add_argument("--before")
    args = ap.parse_args()

    updater = build(args.build_dir, args.port)
    extra = {}
    if args.flush:
        extra["ours-noflush"] = build(args.build_dir + "-noflush", args.port, ROOT,
                                      "-DQUELT_FLUSH=OFF")
    if args.before:
        source = args.build_dir + "-before-src"
        # The source of REV is kept between runs, so that its build is too.
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", args.before + "^{commit}"],
                             check=True, capture_output=True, text=True).stdout.strip()
        stamp = os.path.join(source, ".bench-rev")
        if not os.path.exists(stamp) or open(stamp).read() != rev:
            shutil.rmtree(source, ignore_errors=True)
            # git archive dates the files at the commit, older than the
            # objects of another revision: those would pass for current.
            shutil.rmtree(args.build_dir + "-before", ignore_errors=True)
            os.makedirs(source)
            archive_cmd = "git -C %s archive %s | tar -x -C %s" % (ROOT, rev, source)
            sh("sh", "-c", archive_cmd)
            with open(stamp, "w") as f:
                f.write(rev)
        extra["before"] = build(args.build_dir + "-before", args.port, source)
    archive = pack(args.build_dir)
    work = tempfile.mkdtemp(prefix="quelt-whole-bench-")
    server = None
    try:
        www = os.path.join(work, "www")
        os.mkdir(www)
        os.symlink(archive, os.path.join(www, "pack.zip"))
        url = "https://127.0.0.1:%d/pack.zip" % args.port
        plain = "version: 2\nforge_version: 47.2.0\nurl_upgrade: %s\nfiles: []\n" % url
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        documents = {"ours": plain,
                     "ours+digest": plain + "sha256: %s\nsize: %d\n" % (
                         digest, os.path.getsize(archive))}
        ca, crt, key = nginx.certs(work)
        server = nginx.start(work, www, crt, key, h2=args.port)
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(k, None)
        run_dir = os.path.join(work, "run")
        game = os.path.join(run_dir, "game")
        log = open(os.path.join(work, "stderr.log"), "wb")
        fetch = "curl -s --cacert %s -o pack.zip %s" % (ca, url)
        runs = {
            "ours": [updater, game],
            "ours+digest": [updater, game],
            "curl+unzip": ["sh", "-c", fetch + " && unzip -o -q pack.zip -d game"],
            "curl+bsdtar": ["sh", "-c", fetch + " && mkdir -p game && bsdtar -xf pack.zip -C game"],
        }
        for name, path in extra.items():
            runs[name] = [path, game]
        if args.flush:
            runs["curl+bsdtar+sync"] = [
                "sh", "-c", fetch + " && mkdir -p game && bsdtar -xf pack.zip -C game && sync"]
        expected = None
        ratios = {"unzip": [], "bsdtar": [], "digest": []}
        pairs = {"ours-noflush/(curl+bsdtar)": ("ours-noflush", "curl+bsdtar"),
                 "before/(curl+bsdtar)": ("before", "curl+bsdtar"),
                 "ours/(curl+bsdtar+sync)": ("ours", "curl+bsdtar+sync"),
                 # A published document pins the archive: the players' run.
                 "(ours+digest)/(curl+bsdtar)": ("ours+digest", "curl+bsdtar"),
                 "(ours+digest)/(curl+bsdtar+sync)": ("ours+digest",
                                                      "curl+bsdtar+sync"),
                 "ours/ours-noflush (the flush)": ("ours", "ours-noflush"),
                 "ours-noflush/before": ("ours-noflush", "before")}
        pairs = {k: v for k, v in pairs.items() if v[0] in runs and v[1] in runs}
        for k in pairs:
            ratios[k] = []
        cpu = {"ours/before": ("ours", "before"),
               "ours-noflush/before": ("ours-noflush", "before")}
        cpu = {k: v for k, v in cpu.items() if v[0] in runs and v[1] in runs}
        cpu_ratios = {k: [] for k in cpu}
        peaks = dict.fromkeys(runs, 0)
        order = list(runs)
        load_start = open("/proc/loadavg").read().split()[:3]
        for r in range(args.rounds):
            t, c = {}, {}
            for name in order[r % len(order):] + order[:r % len(order)]:
                with open(os.path.join(www, "latest-version.yml"), "w") as f:
                    f.write(documents.get(name, plain))
                shutil.rmtree(run_dir, ignore_errors=True)
                os.makedirs(run_dir)
                sh("sync")  # the previous run's data on disk, outside the timing
                seconds, rss, status, c[name] = timed(runs[name], run_dir, env, log)
                ours = name.startswith("ours") or name == "before"
                if ours and not os.path.exists(
                        os.path.join(game, ".version.yml")):
                    log.flush()
                    with open(log.name, "rb") as f:
                        tail = f.read()[-600:].decode(errors="replace")
                    sys.exit("%s did not record the update:\n%s" % (name, tail))
                size = tree_size(game) - (
                    os.path.getsize(os.path.join(game, ".version.yml")) if ours else 0)
                if status != 0 or (expected is not None and size != expected):
                    sys.exit("%s failed (status %d, %d bytes unpacked)" % (name, status, size))
                if ours and os.path.exists(os.path.join(run_dir, ".minecraft_update.zip")):
                    sys.exit("ours left the archive behind")
                expected = size
                t[name] = seconds
                peaks[name] = max(peaks[name], rss)
            print("round %d: " % (r + 1) + "  ".join("%s %.3fs" % (k, t[k]) for k in runs),
                  flush=True)
            for k, (a, b) in pairs.items():
                ratios[k].append(t[a] / t[b])
            for k, (a, b) in cpu.items():
                cpu_ratios[k].append(c[a] / c[b])
            ratios["digest"].append(t["ours+digest"] / t["ours"])
            ratios["unzip"].append(t["ours"] / t["curl+unzip"])
            ratios["bsdtar"].append(t["ours"] / t["curl+bsdtar"])
        print("\narchive %d bytes, unpacked %d bytes, %d paired rounds, medians of per-round ratios"
              % (os.path.getsize(archive), expected, args.rounds))
        print("time ours/(curl+unzip) %.2f  ours/(curl+bsdtar) %.2f  (ours+digest)/ours %.3f"
              % (statistics.median(ratios["unzip"]), statistics.median(ratios["bsdtar"]),
                 statistics.median(ratios["digest"])))
        for k in pairs:
            print("time %s %.3f" % (k, statistics.median(ratios[k])))
        for k in cpu:
            print("CPU %s %.3f" % (k, statistics.median(cpu_ratios[k])))
        print("peak RSS: " + "  ".join("%s %.1f MiB" % (k, v / 1024) for k, v in peaks.items()))
        print("load average: start %s, end %s" % (
            " ".join(load_start), " ".join(open("/proc/loadavg").read().split()[:3])))
    finally:
        if server is not None:
            nginx.stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
