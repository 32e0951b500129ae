#!/usr/bin/env python3
"""The kill matrix: an update killed at every file-system call, then run once
more normally, must leave the game folder as a clean update does.

Builds quelt-updater (Release) for a distribution server on 127.0.0.1, serves
version 1 and then version 2 of a small pack with nginx (HTTPS) on loopback.
Version 2 turns the file config/shaders into a folder and the folder data/d
into a file, replaces a jar, drops one and adds files. For each system call
in SYSCALLS it counts the calls of one normal update from 1 to 2, and for
every N runs the update under
  strace -f -e inject=SYSCALL:signal=SIGKILL:when=N
(the process is killed at the N-th call), then runs it once more normally.
A point is repaired when the game folder then equals, byte for byte, the one
a clean update gives, and nothing of the updater's is left in it or in the
working folder. Prints each unrepaired point and the totals; exits 1 when
any point is unrepaired. Slow (several minutes): not part of scripts/test.

Modes: "whole" (documents without digests: the archive downloaded whole),
"incremental" (releases made by quelt-publish: the changed entries fetched
by range; a killed run keeps what it fetched for the run after it),
"resumed" (the whole download of a published release continues a partial
download of half the archive, planted before every run with its record)
and "pieces" (the whole download of a published release of about 7 MiB,
larger than a piece: fetched in pieces over several connections, written
at their offsets; a killed run keeps the pieces complete for the next).

  bench/kill_matrix.py [--port 18860] [--mode whole] [--syscalls rename,...]
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download import ROOT, sh  # noqa: E402
import nginx  # noqa: E402

SYSCALLS = ["rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
            "rmdir", "openat", "write", "pwrite64", "fsync", "syncfs"]


def build(build_dir, port):
    sh("cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
       "-DQUELT_TESTS=OFF", "-DQUELT_DIST_HOST=127.0.0.1:%d" % port)
    sh("nice", "-n", "10", "cmake", "--build", build_dir, "--target",
       "quelt-updater", "quelt-publish", "-j2")
    return (os.path.join(build_dir, "quelt-updater"),
            os.path.join(build_dir, "quelt-publish"))


V1 = [("config/shaders", b"old shaders"), ("data/d/x", b"dx"),
      ("mods/core.jar", b"core 1" * 1000), ("mods/old.jar", b"old"),
      ("options.txt", b"defaults")]
V2 = [("config/shaders/a.glsl", b"a"), ("data/d", b"d is a file now"),
      ("mods/core.jar", b"core 2" * 1000), ("mods/new.jar", b"new"),
      ("deep/er/n.txt", b"n"), ("mods/big.jar", os.urandom(1 << 20))]


def published(publisher, work, www, url, v2=V2):
    """Releases 1 and 2 made by quelt-publish; their documents' texts."""
    docs = {}
    for v, files in ((1, V1), (2, v2)):
        tree = os.path.join(work, "tree-%d" % v)
        for name, data in files:
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        out = os.path.join(work, "rel-%d" % v)
        argv = [publisher, "release", tree, "--version", str(v), "--forge",
                "47.2.0", "--url", "%sv%d.zip" % (url, v), "--out", out]
        argv += ["--first"] if v == 1 else ["--previous", os.path.join(work, "rel-1")]
        sh(*argv)
        shutil.copy(os.path.join(out, "v%d.zip" % v), www)
        with open(os.path.join(out, "latest-version.yml")) as f:
            docs[v] = f.read()
    return docs


def plant_partial(run_dir, archive, url, doc):
    """Half the archive in the working folder, with the record a broken run
    of this release writes (nginx's ETag, the file's identity)."""
    st = os.stat(archive)
    etag = '"%x-%x"' % (int(st.st_mtime), st.st_size)
    with open(archive, "rb") as f:
        data = f.read()
    part = os.path.join(run_dir, ".minecraft_update.zip")
    with open(part, "wb") as f:
        f.write(data[:len(data) // 2])
    sha = re.search(r"^sha256: (\S+)", doc, re.M).group(1)
    pst = os.stat(part)
    with open(os.path.join(run_dir, ".minecraft_update.zip.resume"), "w") as f:
        f.write("url %s\nsha256 %s\nsize %d\nvalidator %s\nfile %d %d\n"
                % (url, sha, len(data), etag, pst.st_dev, pst.st_ino))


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
            else:
                with open(p, "rb") as f:
                    data = f.read()
                if n == ".minecraft_update.files":
                    # The installed index is a cache of stamps: a run killed
                    # before it is written leaves the last one, which only
                    # costs the next update hashing the files it names.
                    continue
                items.append("F %s %s" % (os.path.join(rel, n),
                                          hashlib.sha256(data).hexdigest()))
    return sorted(items)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=18860)
    ap.add_argument("--syscalls", default=",".join(SYSCALLS))
    ap.add_argument("--mode", choices=["whole", "incremental", "resumed",
                                       "pieces"],
                    default="whole")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "kill-matrix"))
    args = ap.parse_args()
    if shutil.which("strace") is None:
        sh("apt-get", "install", "-y", "-q", "strace", stdout=subprocess.DEVNULL)

    updater, publisher = build(args.build_dir, args.port)
    work = tempfile.mkdtemp(prefix="quelt-kill-matrix-")
    server = None
    try:
        www = os.path.join(work, "www")
        os.mkdir(www)
        url = "https://127.0.0.1:%d/" % args.port
        if args.mode == "whole":
            make_zip(os.path.join(www, "v1.zip"), V1)
            make_zip(os.path.join(www, "v2.zip"), V2)
            doc = {1: "version: 1\nforge_version: 47.1.0\nurl_upgrade: %sv1.zip\nfiles: []\n" % url,
                   2: ("version: 2\nforge_version: 47.2.0\nurl_upgrade: %sv2.zip\nfiles:\n"
                       "  - game/config/shaders\n  - game/data/d/x\n  - game/data/d\n"
                       "  - game/mods/old.jar\n") % url}
        elif args.mode == "pieces":
            # Incompressible, so that the archive outgrows a piece.
            doc = published(publisher, work, www, url,
                            V2 + [("mods/huge.jar", os.urandom(6 << 20))])
        else:
            doc = published(publisher, work, www, url)
        if args.mode in ("resumed", "pieces"):
            # A whole download: the directory is not pinned.
            doc[2] = "".join(line for line in doc[2].splitlines(True)
                             if not line.startswith("directory_"))

        def prepare():
            if args.mode == "resumed":
                plant_partial(run_dir, os.path.join(www, "v2.zip"),
                              url + "v2.zip", doc[2])

        def publish(v):
            with open(os.path.join(www, "latest-version.yml"), "w") as f:
                f.write(doc[v])

        ca, crt, key = nginx.certs(work)
        server = nginx.start(work, www, crt, key, h2=args.port)
        env = dict(os.environ, SSL_CERT_FILE=ca)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(k, None)
        run_dir = os.path.join(work, "run")
        game = os.path.join(run_dir, "game")
        template = os.path.join(work, "v1")

        def run(argv):
            return subprocess.run(argv, cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=120)

        # Version 1 installed, kept as the starting point of every run.
        os.makedirs(run_dir)
        publish(1)
        run([updater, "game"])
        shutil.copytree(run_dir, template, symlinks=True)
        # A clean update from 1 to 2, and the calls it makes.
        publish(2)
        prepare()
        trace = os.path.join(work, "trace")
        run(["strace", "-f", "-qq", "-o", trace, "-e",
             "trace=" + args.syscalls, updater, "game"])
        clean = snapshot(run_dir)
        with open(os.path.join(game, ".version.yml")) as f:
            if "version: 2" not in f.read():
                sys.exit("the clean update did not record version 2")
        counts = {}
        with open(trace) as f:
            for line in f:
                m = re.match(r"\d+\s+(\w+)\(", line)
                if m:
                    counts[m.group(1)] = counts.get(m.group(1), 0) + 1

        total = unrepaired = 0
        for sc in args.syscalls.split(","):
            for n in range(1, counts.get(sc, 0) + 1):
                shutil.rmtree(run_dir)
                shutil.copytree(template, run_dir, symlinks=True)
                prepare()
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
                    print("%s #%d: unrepaired: extra %s missing %s; last line: %s"
                          % (sc, n, extra, missing, lines[-1] if lines else ""),
                          flush=True)
            print("%-10s %4d points" % (sc, counts.get(sc, 0)), flush=True)
        print("\n%d kill points, %d unrepaired" % (total, unrepaired))
        sys.exit(1 if unrepaired else 0)
    finally:
        if server is not None:
            nginx.stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
