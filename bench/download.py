#!/usr/bin/env python3
"""Update download against curl: the same file from the same nginx on loopback.

Builds bench/download_bench (Release), makes a test CA and a 1 GB payload
(cached in the build folder, never committed), starts nginx with two HTTPS
servers on loopback (one offering HTTP/2 over ALPN, one HTTP/1.1 only) and
then, for each protocol and round, runs side by side:
  ours/pty   download_bench with standard output and error on a pty (120x40),
             the progress display drawing as a player would see it
  ours/file  download_bench with standard error going to a file
  curl       curl -s -o <file> for the same address
The order of the three rotates every round. It prints each run, then medians
of the per-round ratios and the peak resident set sizes. nginx is stopped by
its PID at the end, whatever happens.

  bench/download.py [--rounds 7] [--size 1000000000] [--port 18810]
"""
import argparse
import fcntl
import os
import pty
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import nginx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sh(*argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


def build(build_dir):
    sh("cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
       "-DQUELT_BENCH=ON", "-DQUELT_TESTS=OFF",
       # GCC 12 at -O3 warns falsely (-Wrestrict) inside std::string; the
       # test builds keep warnings as errors.
       "-DQUELT_WERROR=OFF")
    sh("nice", "-n", "10", "cmake", "--build", build_dir, "--target",
       "download_bench", "-j2")
    return os.path.join(build_dir, "bench", "download_bench")


def payload(build_dir, size):
    path = os.path.join(build_dir, "payload-%d.bin" % size)
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open("/dev/urandom", "rb") as src, open(path + ".tmp", "wb") as dst:
            left = size
            while left:
                chunk = src.read(min(left, 1 << 22))
                dst.write(chunk)
                left -= len(chunk)
        os.replace(path + ".tmp", path)
    return path


def timed(argv, cwd, env, stdio):
    """Runs argv; gives back (seconds, peak RSS in KiB, exit status, CPU s).

    The peak comes from GNU time, whose small process forks the program:
    a child forked from this Python process would count Python's own pages.
    """
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", rss.name] + argv,
                                cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=stdio, stderr=stdio).returncode
        seconds = time.perf_counter() - start
        peak, user, system = rss.read().split()[-3:]
    return seconds, int(peak), status, float(user) + float(system)


def on_pty(argv, cwd, env):
    """Runs argv with stdout and stderr on a 120x40 pty drained by a thread."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    drained = [0]

    def drain():
        while True:
            try:
                data = os.read(master, 1 << 16)
            except OSError:
                return
            if not data:
                return
            drained[0] += len(data)

    t = threading.Thread(target=drain)
    t.start()
    try:
        result = timed(argv, cwd, env, slave)
    finally:
        os.close(slave)
        t.join()
        os.close(master)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--size", type=int, default=1000 * 1000 * 1000)
    ap.add_argument("--port", type=int, default=18810)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "download-bench"))
    args = ap.parse_args()

    bench = build(args.build_dir)
    data = payload(args.build_dir, args.size)
    work = tempfile.mkdtemp(prefix="quelt-download-bench-")
    server = None
    try:
        www = os.path.join(work, "www")
        os.mkdir(www)
        os.symlink(data, os.path.join(www, "update.zip"))
        small_size = 10 * 1000 * 1000
        os.symlink(payload(args.build_dir, small_size), os.path.join(www, "small.zip"))
        ca, crt, key = nginx.certs(work)
        server = nginx.start(work, www, crt, key, h2=args.port, h1=args.port + 1)
        ours_dir = os.path.join(work, "ours")
        os.mkdir(ours_dir)
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(k, None)
        archive = os.path.join(ours_dir, ".minecraft_update.zip")
        curl_out = os.path.join(work, "curl.out")
        log = open(os.path.join(work, "stderr.log"), "wb")

        ratios = {p: {"pty": [], "file": [], "display": [], "cpu": [],
                          "cpu_display": []} for p in ("h2", "h1")}
        peaks = {"ours": 0, "curl": 0}
        for r in range(args.rounds):
            for proto, port in (("h2", args.port), ("h1", args.port + 1)):
                url = "https://127.0.0.1:%d/update.zip" % port
                runs = {
                    "pty": lambda: on_pty([bench, url], ours_dir, env),
                    "file": lambda: timed([bench, url], ours_dir, env, log),
                    "curl": lambda: timed(["curl", "-s", "--cacert", ca, "-o",
                                           curl_out, url], work, env,
                                          subprocess.DEVNULL),
                }
                order = ["pty", "file", "curl"]
                order = order[r % 3:] + order[:r % 3]
                t, c = {}, {}
                for name in order:
                    seconds, rss, status, cpu = runs[name]()
                    c[name] = cpu
                    out = curl_out if name == "curl" else archive
                    if status != 0 or os.path.getsize(out) != args.size:
                        sys.exit("%s %s failed (status %d)" % (name, proto, status))
                    t[name] = seconds
                    who = "curl" if name == "curl" else "ours"
                    peaks[who] = max(peaks[who], rss)
                print("round %d %s: ours/pty %.3fs (cpu %.2fs)  ours/file %.3fs (cpu %.2fs)"
                      "  curl %.3fs (cpu %.2fs)"
                      % (r + 1, proto, t["pty"], c["pty"], t["file"], c["file"],
                         t["curl"], c["curl"]), flush=True)
                ratios[proto]["cpu"].append(c["file"] / c["curl"])
                ratios[proto]["cpu_display"].append(c["pty"] / c["file"])
                ratios[proto]["pty"].append(t["pty"] / t["curl"])
                ratios[proto]["file"].append(t["file"] / t["curl"])
                ratios[proto]["display"].append(t["pty"] / t["file"])
        if subprocess.run(["cmp", "-s", archive, data]).returncode != 0:
            sys.exit("the downloaded archive differs from the payload")
        # The same client on a file a hundred times smaller: memory must not
        # depend on the size.
        small_peak = 0
        for port in (args.port, args.port + 1):
            _, rss, status, _ = timed([bench, "https://127.0.0.1:%d/small.zip" % port],
                                   ours_dir, env, log)
            if status != 0 or os.path.getsize(archive) != small_size:
                sys.exit("small download failed")
            small_peak = max(small_peak, rss)

        print("\nsize %d bytes, %d paired rounds, medians of per-round ratios"
              % (args.size, args.rounds))
        for proto in ("h2", "h1"):
            m = {k: statistics.median(v) for k, v in ratios[proto].items()}
            print("%s: time ours(pty)/curl %.2f  ours(file)/curl %.2f  pty/file %.3f"
                  "  cpu ours(file)/curl %.2f  pty/file %.3f"
                  % ("HTTP/2  " if proto == "h2" else "HTTP/1.1", m["pty"],
                     m["file"], m["display"], m["cpu"], m["cpu_display"]))
        print("peak RSS: ours %.1f MiB (%.1f MiB for a %d-byte file), curl %.1f MiB"
              % (peaks["ours"] / 1024, small_peak / 1024, small_size,
                 peaks["curl"] / 1024))
    finally:
        if server is not None:
            nginx.stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
