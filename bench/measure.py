"""One timed run of a benchmark contender, shared by the bench scripts."""

import os
import subprocess
import sys
import time


def run(argv, rss_file, cwd=None):
    """Wall seconds, CPU seconds and peak RSS in KiB of one run.

    GNU time reports the peak RSS: the rusage of a child forked from this
    (larger) Python process would count Python's pages from before exec.
    """
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv,
                            cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, rss
