#!/usr/bin/env python3
"""Publishing benchmark: `quelt-publish release` against `zip -r -q`.

  bench/publish.py BUILD_DIR [--rounds N] [--kinds pack,small,huge]
                             [--work DIR] [--dest DIR]

BUILD_DIR is a Release build (quelt-publish at its top). The "pack" and
"small" workloads of bench/workload.py are unpacked once into trees on tmpfs
(--dest, /dev/shm by default); "huge" is a tree of one 1 GiB config-like
text file (deflates about five to one), for the peak memory of a release
whatever the tree. Each contender then packs the tree into a new archive
there: `zip -r -q` (Info-ZIP at its default level, entries in the
order it walks) and `quelt-publish release` (archive, version document,
no signature). A round runs both, in an order that alternates; the report
gives, per contender, the median of the per-round ratios to zip's wall time
and CPU time, the median wall time, the archive size relative to zip's and
the median peak RSS.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import zipfile

from measure import run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def huge_tree(tree):
    """One 1 GiB text file: a 4 MB block of config lines, repeated."""
    import random
    rng = random.Random("quelt-huge")
    words = "quelt mod config render chunk block entity item texture".split()
    block = "".join("%s.%s = %d\n" % (rng.choice(words), rng.choice(words),
                                      rng.randrange(1 << 20))
                    for _ in range(200000)).encode()
    os.makedirs(os.path.join(tree, "resources"))
    with open(os.path.join(tree, "resources", "huge.txt"), "wb") as f:
        written = 0
        while written < 1 << 30:
            f.write(block)
            written += len(block)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--kinds", default="pack,small")
    p.add_argument("--work", default=None)
    p.add_argument("--dest", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = p.parse_args()
    work = args.work or os.path.join(args.build, "bench-work")
    os.makedirs(work, exist_ok=True)
    root = os.path.join(args.dest or work, "quelt-publish-bench-%d" % os.getpid())
    publish = os.path.join(os.path.abspath(args.build), "quelt-publish")

    try:
        for kind in args.kinds.split(","):
            tree = os.path.join(root, kind)
            shutil.rmtree(root, ignore_errors=True)
            if kind == "huge":
                huge_tree(tree)
            else:
                archive = os.path.join(work, kind + ".zip")
                if not os.path.exists(archive):
                    print("making %s ..." % archive, file=sys.stderr)
                    subprocess.check_call([sys.executable,
                                           os.path.join(HERE, "workload.py"), kind,
                                           archive])
                os.makedirs(tree)
                with zipfile.ZipFile(archive) as z:
                    z.extractall(tree)
            out = os.path.join(root, "out")
            tools = {
                "zip": (lambda: ["zip", "-r", "-q", os.path.join(out, "z.zip"), "."],
                        tree, os.path.join(out, "z.zip")),
                "quelt-publish": (lambda: [publish, "release", tree, "--version", "1",
                                           "--forge", "47.2.0", "--url",
                                           "https://quelt.test/q.zip", "--out", out,
                                           "--first"],
                                  root, os.path.join(out, "q.zip")),
            }
            names = list(tools)
            results = {n: [] for n in names}
            sizes = {}
            for r in range(args.rounds):
                for name in (names if r % 2 == 0 else names[::-1]):
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    argv, cwd, made = tools[name]
                    results[name].append(run(argv(), root + ".rss", cwd=cwd))
                    sizes[name] = os.path.getsize(made)
            os.remove(root + ".rss")

            base = results["zip"]
            print("\n%s (%d files, %d MB unpacked, %d rounds)" % (
                kind, sum(len(f) for _, _, f in os.walk(tree)),
                sum(os.path.getsize(os.path.join(d, x))
                    for d, _, fs in os.walk(tree) for x in fs) >> 20, args.rounds))
            print("| contender | wall / zip | CPU / zip | median wall s | size / zip | peak RSS MB |")
            print("|---|---|---|---|---|---|")
            for name in names:
                runs = results[name]
                print("| %s | %.2f | %.2f | %.2f | %.3f | %.1f |" % (
                    name,
                    statistics.median(x[0] / b[0] for x, b in zip(runs, base)),
                    statistics.median(x[1] / b[1] for x, b in zip(runs, base)),
                    statistics.median(x[0] for x in runs),
                    sizes[name] / sizes["zip"],
                    statistics.median(x[2] for x in runs) / 1024))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
