#!/usr/bin/env python3
"""Exclude patterns: what they cost and what they save, in one run.

    python3 bench/exclude_bench.py --cli build/src/cli/trovalen-cli [--root DIR] [--repeat N]

Builds 100,000 small files in two halves (half_a/, half_b/, 500 folders of 100 files each),
fills a destination once, then times the unchanged incremental run:

  * with no pattern, and with 20 patterns that match nothing in the tree (the matching is the
    whole difference): the ratio is the patterns' cost;
  * with "/half_b/" excluded (its own destination, filled the same way), against the run with
    no pattern: the ratio shows what pruning a folder saves;
  * rsync -a -n of the same tree, without and with the same 20 patterns, as the established
    tool's figures for the same work.

Runs alternate and the median of --repeat runs is given, in wall-clock and in processor time
(the run's threads together; steadier on a busy machine); everything is measured in the same
run on the same machine, so only the ratios mean anything.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PATTERNS = [
    "node_modules/", "*.tmp", ".cache/", "Thumbs.db", "/build/", "*.o", "*.pyc",
    "__pycache__/", ".DS_Store", "*.swp", "*~", "/docs/*.pdf", "logs/**/*.log", "target/",
    ".git/", "*.[oa]", "dist/", "**/coverage/", "*.class", "npm-debug.log*",
]


def build_tree(root):
    marker = os.path.join(root, ".complete")
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    for half in ("half_a", "half_b"):
        for folder in range(500):
            path = os.path.join(root, half, "d%03d" % folder)
            os.makedirs(path)
            for number in range(100):
                with open(os.path.join(path, "f%03d.txt" % number), "wb") as out:
                    out.write(b"x" * ((folder + number) % 64))
    open(marker, "w").close()


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command):
    """Wall-clock and processor seconds of one run; the second is steadier on a busy machine."""
    start, cpu = time.perf_counter(), cpu_of_children()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed, used = time.perf_counter() - start, cpu_of_children() - cpu
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(command),
                                          result.stderr.decode(errors="replace")))
    return elapsed, used


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--root", default=os.path.join(tempfile.gettempdir(), "trovalen-exclude"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    src = os.path.join(args.root, "src")
    build_tree(src)
    log = os.path.join(args.root, "bench.log")

    def run(dest, patterns, mode="incremental"):
        command = [args.cli, "run", "--source", src, "--dest", dest, "--mode", mode, "--log", log]
        for pattern in patterns:
            command += ["--exclude", pattern]
        return command

    whole = os.path.join(args.root, "dest_whole")
    half = os.path.join(args.root, "dest_half")
    for dest, patterns in ((whole, []), (half, ["/half_b/"])):
        shutil.rmtree(dest, ignore_errors=True)
        timed(run(dest, patterns, "full"))
    rsync_dest = whole  # the run puts the source's content straight into its destination

    scenarios = {
        "trovalen, no pattern": run(whole, []),
        "trovalen, 20 patterns": run(whole, PATTERNS),
        "trovalen, /half_b/ excluded": run(half, ["/half_b/"]),
        "rsync -a -n, no pattern": ["rsync", "-a", "-n", src + "/", rsync_dest + "/"],
        "rsync -a -n, 20 patterns": ["rsync", "-a", "-n"] +
        ["--exclude=" + p for p in PATTERNS] + [src + "/", rsync_dest + "/"],
    }
    if shutil.which("rsync") is None:
        scenarios = {k: v for k, v in scenarios.items() if not k.startswith("rsync")}
    for command in scenarios.values():  # warm the cache
        timed(command)
    times = {name: [] for name in scenarios}
    for _ in range(args.repeat):
        for name, command in scenarios.items():
            times[name].append(timed(command))
    wall = {name: statistics.median(t[0] for t in values) for name, values in times.items()}
    cpu = {name: statistics.median(t[1] for t in values) for name, values in times.items()}
    print("unchanged incremental of 100,000 files, median of %d runs" % args.repeat)
    print("  %-30s %9s %9s" % ("", "wall", "processor"))
    for name in scenarios:
        print("  %-30s %7.3f s %7.3f s" % (name, wall[name], cpu[name]))

    def ratio(name, base):
        return "%.2f wall, %.2f processor" % (wall[name] / wall[base], cpu[name] / cpu[base])

    print("  20 patterns / none:          %s (at most 1.10)" %
          ratio("trovalen, 20 patterns", "trovalen, no pattern"))
    print("  half excluded / none:        %s (about 0.5)" %
          ratio("trovalen, /half_b/ excluded", "trovalen, no pattern"))
    if "rsync -a -n, no pattern" in wall:
        print("  rsync 20 patterns / none:    %s" %
              ratio("rsync -a -n, 20 patterns", "rsync -a -n, no pattern"))

if __name__ == "__main__":
    main()
