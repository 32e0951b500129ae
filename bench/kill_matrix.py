#!/usr/bin/env python3
"""The kill matrix: an update killed at every file-system call, then run once
more normally, must leave the game folder as a clean update does.

Builds quelt-updater and quelt-publish (Release) for a distribution server
on 127.0.0.1, serves version 1 and then version 2 of a small pack with nginx
(HTTPS) on loopback. Version 2 turns the file config/shaders into a folder
and the folder data/d into a file, replaces a jar, drops one and adds files.
For each system call in SYSCALLS it counts the calls of one normal update
from 1 to 2, and for every N runs the update under
  strace -f -e inject=SYSCALL:signal=SIGKILL:when=N
(the process is killed at the N-th call), then runs it once more normally.
A point is repaired when the game folder then equals, byte for byte, the one
a clean update gives (the installed index by its names and digests: its
stamps differ from run to run), and nothing of the updater's is left in it
or in the working folder. Prints each unrepaired point and the totals; exits 1 when
any point is unrepaired. Slow (several minutes a mode): not part of
scripts/test.

Modes (--modes, comma-separated; each its own matrix):
  whole        documents without digests: the whole archive downloaded
  incremental  releases made by quelt-publish: only the changed entries
               fetched by range from the archive
  resumed      a published release whose archive is large, fetched whole
               by an update that starts from the partial download (and its
               resume record) a killed earlier run left

  bench/kill_matrix.py [--port 18860] [--modes whole,incremental,resumed]
                       [--syscalls rename,unlink,...]
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import signal
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download import ROOT, certs, sh, start_nginx, stop  # noqa: E402

SYSCALLS = ["rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
            "rmdir", "openat", "write", "fsync", "syncfs"]


MODES = ["whole", "incremental", "resumed"]

V1 = [("config/shaders", b"old shaders"), ("data/d/x", b"dx"),
      ("mods/core.jar", b"core 1" * 1000), ("mods/old.jar", b"old"),
      ("options.txt", b"defaults")]
V2 = [("config/shaders/a.glsl", b"a"), ("data/d", b"d is a file now"),
      ("mods/core.jar", b"core 2" * 1000), ("mods/new.jar", b"new"),
      ("deep/er/n.txt", b"n")]
LISTED = ["config/shaders", "data/d/x", "data/d", "mods/old.jar"]


def build(build_dir, port):
    sh("cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
       "-DQUELT_TESTS=OFF", "-DQUELT_DIST_HOST=127.0.0.1:%d" % port)
    sh("nice", "-n", "10", "cmake", "--build", build_dir, "--target",
       "quelt-updater", "quelt-publish", "-j2")
    return (os.path.join(build_dir, "quelt-updater"),
            os.path.join(build_dir, "quelt-publish"))


def write_tree(root, entries):
    for name, data in entries:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def published(publish, work, www, url, versions):
    """The documents of releases made by quelt-publish, one after the other,
    their archives put in www."""
    docs, previous = {}, None
    for v, entries in versions:
        tree = os.path.join(work, "tree%d" % v)
        out = os.path.join(work, "rel%d" % v)
        write_tree(tree, entries)
        argv = [publish, "release", tree, "--version", str(v), "--forge",
                "47.%d.0" % v, "--url", "%sv%d.zip" % (url, v), "--out", out]
        argv += ["--previous", previous] if previous else ["--first"]
        sh(*argv)
        shutil.copy(os.path.join(out, "v%d.zip" % v), www)
        with open(os.path.join(out, "latest-version.yml")) as f:
            docs[v] = f.read()
        previous = out
    return docs


def whole_download(doc):
    """The same document without the central directory's keys: an update
    fetches the whole archive."""
    return "".join(line for line in doc.splitlines(True)
                   if not line.startswith("directory_"))


def make_zip(path, entries):
    import zipfile
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)


def snapshot(root):
    """Every folder, file (with a digest of its bytes) and link below root."""
    items = []
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        for n in dirs:
            p = os.path.join(d, n)
            items.append(("L " if os.path.islink(p) else "D ") + os.path.join(rel, n))
        for n in files:
            p = os.path.join(d, n)
            if os.path.islink(p):
                items.append("L " + os.path.join(rel, n))
            elif n == ".minecraft_update.files":
                # The installed index: its digests and names. Its stamps
                # (inode numbers, times) differ from run to run.
                with open(p, "rb") as f:
                    for line in f.read().splitlines()[1:-1]:
                        fields = line.split(b" ", 6)
                        items.append("I %s %s" % (fields[0].decode(),
                                                  fields[-1].decode(errors="replace")))
            else:
                with open(p, "rb") as f:
                    items.append("F %s %s" % (os.path.join(rel, n),
                                              hashlib.sha256(f.read()).hexdigest()))
    return sorted(items)


def matrix(mode, updater, publish, work, www, port, syscalls, env):
    """Runs one mode's matrix with its files alone in www (the server's
    root); gives (kill points, unrepaired)."""
    work = os.path.join(work, mode)
    os.makedirs(work)
    for name in os.listdir(www):
        os.remove(os.path.join(www, name))
    url = "https://127.0.0.1:%d/" % port
    if mode == "whole":
        make_zip(os.path.join(www, "v1.zip"), V1)
        make_zip(os.path.join(www, "v2.zip"), V2)
        doc = {1: "version: 1\nforge_version: 47.1.0\nurl_upgrade: %sv1.zip\nfiles: []\n" % url,
               2: ("version: 2\nforge_version: 47.2.0\nurl_upgrade: %sv2.zip\nfiles:\n"
                   % url) + "".join("  - game/%s\n" % p for p in LISTED)}
    elif mode == "incremental":
        # A large file that stays: an incremental update leaves it alone.
        same = [("resourcepacks/big.zip", os.urandom(1 << 20))]
        doc = published(publish, work, www, url, [(1, V1 + same), (2, V2 + same)])
    else:
        # Large enough that a run can be stopped half-way through it.
        big = [("resourcepacks/big.zip", os.urandom(8 << 20))]
        doc = published(publish, work, www, url, [(1, V1), (2, V2 + big)])
        doc[2] = whole_download(doc[2])

    def serve(v):
        with open(os.path.join(www, "latest-version.yml"), "w") as f:
            f.write(doc[v])

    run_dir = os.path.join(work, "run")
    game = os.path.join(run_dir, "game")
    template = os.path.join(work, "v1")

    def run(argv):
        return subprocess.run(argv, cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=120)

    # Version 1 installed, kept as the starting point of every run.
    os.makedirs(run_dir)
    serve(1)
    run([updater, "game"])
    serve(2)
    if mode == "resumed":
        partial_download(updater, run_dir, env)
    shutil.copytree(run_dir, template, symlinks=True)
    # A clean update from 1 to 2, and the calls it makes.
    trace = os.path.join(work, "trace")
    run(["strace", "-f", "-qq", "-o", trace, "-e",
         "trace=" + syscalls, updater, "game"])
    clean = snapshot(run_dir)
    with open(os.path.join(game, ".version.yml")) as f:
        if "version: 2" not in f.read():
            sys.exit("%s: the clean update did not record version 2" % mode)
    counts = {}
    with open(trace) as f:
        for line in f:
            m = re.match(r"\d+\s+(\w+)\(", line)
            if m:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1

    total = unrepaired = 0
    for sc in syscalls.split(","):
        for n in range(1, counts.get(sc, 0) + 1):
            shutil.rmtree(run_dir)
            shutil.copytree(template, run_dir, symlinks=True)
            run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + sc,
                 "-e", "inject=%s:signal=SIGKILL:when=%d" % (sc, n), updater, "game"])
            after = run([updater, "game"])
            total += 1
            got = snapshot(run_dir)
            if got != clean:
                unrepaired += 1
                extra = sorted(set(got) - set(clean))[:4]
                missing = sorted(set(clean) - set(got))[:4]
                lines = after.stderr.decode(errors="replace").strip().splitlines()
                print("%s %s #%d: unrepaired: extra %s missing %s; last line: %s"
                      % (mode, sc, n, extra, missing, lines[-1] if lines else ""),
                      flush=True)
        print("%-11s %-10s %4d points" % (mode, sc, counts.get(sc, 0)), flush=True)
    return total, unrepaired


def partial_download(updater, run_dir, env):
    """Starts the update and kills it once the archive is partly there and
    its resume record written, as a closed window would. Traced, every
    write stops the updater a moment, so the half-way point is seen."""
    archive = os.path.join(run_dir, ".minecraft_update.zip")
    resume = archive + ".resume"
    v1 = run_dir + ".v1"
    shutil.copytree(run_dir, v1, symlinks=True)
    for _ in range(20):
        proc = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                 "trace=write", updater, "game"], cwd=run_dir,
                                env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 60
        while proc.poll() is None and time.time() < deadline:
            try:
                if os.path.exists(resume) and os.path.getsize(archive) > (2 << 20):
                    break
            except OSError:
                pass
            time.sleep(0.001)
        # The session this script started: strace and the updater under it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        if os.path.exists(resume) and os.path.exists(archive):
            shutil.rmtree(v1)
            return
        # Finished before it could be stopped: again from version 1.
        shutil.rmtree(run_dir)
        shutil.copytree(v1, run_dir, symlinks=True)
    sys.exit("could not stop the download half-way")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=18860)
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--syscalls", default=",".join(SYSCALLS))
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "kill-matrix"))
    args = ap.parse_args()
    if shutil.which("strace") is None:
        sh("apt-get", "install", "-y", "-q", "strace")

    updater, publish = build(args.build_dir, args.port)
    work = tempfile.mkdtemp(prefix="quelt-kill-matrix-")
    nginx = None
    try:
        www = os.path.join(work, "www")
        os.mkdir(www)
        ca, crt, key = certs(work)
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(k, None)
        nginx = start_nginx(work, www, args.port, crt, key)
        results = []
        for mode in args.modes.split(","):
            results.append((mode,) + matrix(mode, updater, publish, work, www,
                                            args.port, args.syscalls, env))
        print()
        for mode, total, unrepaired in results:
            print("%-11s %d kill points, %d unrepaired" % (mode, total, unrepaired))
        sys.exit(1 if any(r[2] for r in results) else 0)
    finally:
        if nginx is not None:
            stop(nginx)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
