#!/usr/bin/env python3
"""A whole update over a long path, against curl through the same path.

Builds quelt-updater (Release, in build/long-path-bench) for a distribution
server at the relay's address, makes the "pack" workload with
bench/workload.py (cached there), serves it and a version document that pins
it (sha256 and size) with nginx (HTTPS, HTTP/2 offered) on 127.0.0.1:P, and
puts bench/relay.py in front of it on P+1: each direction delayed by 75 ms,
each connection paced to 2 MB/s and all of them together to 20 MB/s. A round
runs, each into a fresh folder after a `sync` (outside the timing) and in an
order that rotates every round:
  ours         quelt-updater <game> (document, download with the progress
               display to a file, staging, record)
  curl         curl -s -o pack.zip URL
  curl+bsdtar  curl -s -o pack.zip URL && bsdtar -xf pack.zip -C game
For each run it notes the connections the relay accepted, the bytes it
delivered to the client (TLS records and all) and nginx's body bytes for the
archive (access log); for each round the load average. It prints the medians
of the per-round ratios and the peak RSS. The relay and nginx are stopped by
their PIDs at the end, whatever happens.

  bench/long_path.py [--rounds 3] [--port 22460] [--delay-ms 75]
                     [--conn-rate 2000000] [--total-rate 20000000]
                     [--contenders ours,curl,curl+bsdtar]
"""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download import ROOT, timed  # noqa: E402
from whole_update import build, tree_size, workload  # noqa: E402
import nginx  # noqa: E402


class RelayLog:
    """The relay's log: what each run's connections carried."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def _lines(self):
        with open(self.path) as f:
            return [line.split() for line in f]

    def next_run(self):
        """Connections, bytes to the server and bytes to the client of the
        connections logged since the last call, once all of them closed
        (waiting at most 10 s for the relay to see them end)."""
        deadline = time.time() + 10
        while True:
            lines = self._lines()[self.seen:]
            opened = sum(1 for x in lines if x[0] == "open")
            closed = [x for x in lines if x[0] == "close"]
            if opened == len(closed) or time.time() > deadline:
                break
            time.sleep(0.1)
        self.seen += len(lines)
        return (opened, sum(int(x[2]) for x in closed),
                sum(int(x[3]) for x in closed))


def start_relay(work, args, relay_port, log):
    proc = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "bench", "relay.py"),
         "--listen", str(relay_port), "--upstream", str(args.port),
         "--delay-ms", str(args.delay_ms), "--conn-rate", str(args.conn_rate),
         "--total-rate", str(args.total_rate), "--log", log],
        cwd=work)
    deadline = time.time() + 10
    while True:
        try:
            # A probe connection: logged like any other and not counted.
            socket.create_connection(("127.0.0.1", relay_port), 0.2).close()
            return proc
        except OSError:
            if time.time() > deadline or proc.poll() is not None:
                proc.kill()
                sys.exit("the relay did not start")
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--port", type=int, default=22460)
    ap.add_argument("--delay-ms", type=float, default=75)
    ap.add_argument("--conn-rate", type=float, default=2e6)
    ap.add_argument("--total-rate", type=float, default=20e6)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "long-path-bench"))
    ap.add_argument("--contenders", default="ours,curl,curl+bsdtar",
                    help="a trial run of fewer (no ratios without curl)")
    args = ap.parse_args()
    relay_port = args.port + 1

    updater = build(args.build_dir, relay_port)
    archive = workload(args.build_dir, "pack")
    size = os.path.getsize(archive)
    with open(archive, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    work = tempfile.mkdtemp(prefix="quelt-long-path-")
    server = relay = None
    try:
        www = os.path.join(work, "www")
        os.mkdir(www)
        os.symlink(archive, os.path.join(www, "pack.zip"))
        url = "https://127.0.0.1:%d/pack.zip" % relay_port
        with open(os.path.join(www, "latest-version.yml"), "w") as f:
            f.write("version: 2\nforge_version: 47.2.0\nurl_upgrade: %s\nfiles: []\n"
                    "sha256: %s\nsize: %d\n" % (url, digest, size))
        ca, crt, key = nginx.certs(work)
        server = nginx.start(work, www, crt, key, h2=args.port, logged=True)
        relay_log = os.path.join(work, "relay.log")
        relay = start_relay(work, args, relay_port, relay_log)
        connections = RelayLog(relay_log)
        connections.next_run()
        logged = 0
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                  "QUELT_STAGING_WORKERS", "SSL_CERT_DIR"):
            env.pop(k, None)
        log = open(os.path.join(work, "stderr.log"), "wb")
        run_dir = os.path.join(work, "run")
        game = os.path.join(run_dir, "game")
        fetch = "curl -s --cacert %s -o pack.zip %s" % (ca, url)
        runs = {
            "ours": [updater, game],
            "curl": ["sh", "-c", fetch],
            "curl+bsdtar": ["sh", "-c", fetch + " && mkdir -p game && bsdtar -xf pack.zip -C game"],
        }
        names = [n for n in args.contenders.split(",") if n in runs]
        times = {n: [] for n in names}
        peaks = dict.fromkeys(names, 0)
        wire = {n: [] for n in names}
        expected = None
        loads = []
        print("pack: archive %d bytes; relay: %g ms each way, %g B/s a connection,"
              " %g B/s in all" % (size, args.delay_ms, args.conn_rate, args.total_rate),
              flush=True)
        for r in range(args.rounds):
            load_start = os.getloadavg()[0]
            k = r % len(names)
            t = {}
            notes = []
            for n in names[k:] + names[:k]:
                shutil.rmtree(run_dir, ignore_errors=True)
                os.makedirs(run_dir)
                subprocess.run(["sync"], check=True)
                seconds, rss, status, cpu = timed(runs[n], run_dir, env, log)
                opened, up, down = connections.next_run()
                requests = nginx.requests(work)
                body = sum(int(x[3]) for x in requests[logged:] if x[0] == "/pack.zip")
                logged = len(requests)
                if status != 0:
                    log.flush()
                    with open(log.name, "rb") as f:
                        tail = f.read()[-600:].decode(errors="replace")
                    sys.exit("%s failed (status %d):\n%s" % (n, status, tail))
                if n == "ours" and not os.path.exists(os.path.join(game, ".version.yml")):
                    sys.exit("ours did not record the update")
                if n != "curl":
                    got = tree_size(game) - (os.path.getsize(os.path.join(
                        game, ".version.yml")) if n == "ours" else 0)
                    if expected is not None and got != expected:
                        sys.exit("%s unpacked %d bytes, not %d" % (n, got, expected))
                    expected = got
                elif os.path.getsize(os.path.join(run_dir, "pack.zip")) != size:
                    sys.exit("curl fetched a file of another size")
                t[n] = seconds
                times[n].append(seconds)
                peaks[n] = max(peaks[n], rss)
                wire[n].append((opened, down, body))
                notes.append("%s %.2fs (cpu %.2fs, %d conn, %d B to client, %d body B)"
                             % (n, seconds, cpu, opened, down, body))
            load_end = os.getloadavg()[0]
            loads += [load_start, load_end]
            print("round %d (load %.2f to %.2f): %s" % (r + 1, load_start, load_end,
                                                        "; ".join(notes)), flush=True)

        def ratio(a, b):
            if not times.get(a) or not times.get(b):
                return float("nan")
            return statistics.median(x / y for x, y in zip(times[a], times[b]))
        print("\n%d paired rounds, medians of per-round ratios, load average %.2f to %.2f"
              % (args.rounds, min(loads), max(loads)))
        print("  ours/curl %.3f  ours/(curl+bsdtar) %.3f  (curl+bsdtar)/curl %.3f"
              % (ratio("ours", "curl"), ratio("ours", "curl+bsdtar"),
                 ratio("curl+bsdtar", "curl")))
        for n in names:
            print("  %-12s median %.2fs  connections %s  to client / archive %.4f"
                  "  body bytes / archive %.4f  peak RSS %.1f MiB"
                  % (n, statistics.median(times[n]),
                     sorted(set(w[0] for w in wire[n])),
                     statistics.median(w[1] for w in wire[n]) / size,
                     statistics.median(w[2] for w in wire[n]) / size,
                     peaks[n] / 1024))
    finally:
        if relay is not None:
            relay.send_signal(signal.SIGTERM)
            try:
                relay.wait(10)
            except subprocess.TimeoutExpired:
                relay.kill()
                relay.wait()
        if server is not None:
            nginx.stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
