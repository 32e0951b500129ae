#!/usr/bin/env python3
"""Unpacking benchmark: quelt-updater against unzip, bsdtar and a floor.

  bench/unpack.py BUILD_DIR [--rounds N] [--kinds pack,small] [--work DIR]
                            [--dest DIR]

BUILD_DIR is a Release build with -DQUELT_BENCH=ON (bench/unpack_bench and
bench/unpack_floor in it). The workloads come from bench/workload.py and are
kept in --work. Every run unpacks into a fresh, empty folder under --dest
(tmpfs by default, so that the disk's write-back does not drown the
differences). A round runs every contender once, in an order that rotates
from round to round; each contender's time is divided by the floor's time
of the same round, and the report gives the median of those ratios, for wall
time and for CPU time (user + system), and the median peak RSS.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

from measure import run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def contenders(build):
    bench = os.path.join(build, "bench")
    return {
        "floor": lambda a, d: [os.path.join(bench, "unpack_floor"), a, d],
        "quelt": lambda a, d: [os.path.join(bench, "unpack_bench"), a, d],
        "unzip": lambda a, d: ["unzip", "-o", "-q", a, "-d", d],
        "bsdtar": lambda a, d: ["bsdtar", "-xf", a, "-C", d],
    }


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--kinds", default="pack,small")
    p.add_argument("--work", default=None)
    p.add_argument("--dest", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = p.parse_args()
    work = args.work or os.path.join(args.build, "bench-work")
    os.makedirs(work, exist_ok=True)
    dest_root = args.dest or work
    tools = contenders(args.build)
    names = list(tools)

    for kind in args.kinds.split(","):
        archive = os.path.join(work, kind + ".zip")
        if not os.path.exists(archive):
            print("making %s ..." % archive, file=sys.stderr)
            subprocess.check_call([sys.executable, os.path.join(HERE, "workload.py"),
                                   kind, archive])
        dest = os.path.join(dest_root, "quelt-unpack-bench-%d" % os.getpid())
        results = {n: [] for n in names}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                shutil.rmtree(dest, ignore_errors=True)
                os.makedirs(dest)
                results[name].append(run(tools[name](archive, dest), dest + ".rss"))
        shutil.rmtree(dest, ignore_errors=True)
        os.remove(dest + ".rss")

        floor = results["floor"]
        print("\n%s (%s, %d MB, %d rounds)" % (kind, os.path.basename(archive),
                                                os.path.getsize(archive) >> 20, args.rounds))
        print("| contender | wall / floor | CPU / floor | median wall s | peak RSS MB |")
        print("|---|---|---|---|---|")
        for name in names:
            runs = results[name]
            wall = statistics.median(x[0] / f[0] for x, f in zip(runs, floor))
            cpu = statistics.median(x[1] / f[1] for x, f in zip(runs, floor))
            print("| %s | %.2f | %.2f | %.2f | %.1f |" % (
                name, wall, cpu, statistics.median(x[0] for x in runs),
                statistics.median(x[2] for x in runs) / 1024))


if __name__ == "__main__":
    main()
