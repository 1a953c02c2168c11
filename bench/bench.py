#!/usr/bin/env python3
"""Times trovalen-cli run against cp -a and rsync -a on the data sets of gen_data.py.

Usage: bench.py --cli PATH [--root DIR] [--repeat N] [--sets small,large,mixed] [--million]

For each data set, in one run and alternating the tools between repetitions:
  full copy into an empty destination: trovalen with 1, 4 and 8 threads, cp -a, rsync -a;
  unchanged incremental run: trovalen, rsync -a, and the floor (find -printf of size and time);
  incremental after touching 1 % of the files: trovalen, rsync -a.
Prints medians, the ratio to each peer and peak memory (/usr/bin/time -v). Warm cache: every
scenario is run once before the measured repetitions. With --million, also the peak memory of an
unchanged incremental run over a destination of 1,000,000 files.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(cmd, env=None):
    """Runs cmd under /usr/bin/time -v; returns (seconds, peak resident MB)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + cmd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        elapsed = time.perf_counter() - start
        text = report.read()
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr.decode()[-2000:]}")
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return elapsed, (int(match.group(1)) / 1024 if match else float("nan"))


def clear(path):
    shutil.rmtree(path, ignore_errors=True)
    # Write back what earlier runs left dirty, so no run pays for another's writes.
    os.sync()


def touch_one_percent(src, round_no):
    # Every hundredth file, newer by a different amount each round so every round changes them.
    stamp = time.time() + 10 + round_no
    count = 0
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            count += 1
            if count % 100 == 0:
                os.utime(os.path.join(folder, name), (stamp, stamp))


class Bench:
    def __init__(self, args):
        self.cli = os.path.abspath(args.cli)
        self.repeat = args.repeat
        self.home = tempfile.mkdtemp(prefix="trovalen-bench-home-")
        self.env = dict(os.environ, HOME=self.home)
        self.results = []

    def trovalen(self, src, dest, mode, threads):
        return [self.cli, "run", "--source", src, "--dest", dest, "--mode", mode,
                "--threads", str(threads), "--log", os.path.join(self.home, "bench.log")]

    def measure(self, scenario, tools, prepare):
        """tools: name -> (command, destination). prepare(name, dest, round) runs untimed."""
        samples = {name: [] for name in tools}
        for round_no in range(self.repeat + 1):  # round 0 warms the cache and is not kept
            order = list(tools)
            if round_no % 2:
                order.reverse()
            for name in order:
                cmd, dest = tools[name]
                prepare(name, dest, round_no)
                seconds, peak = timed(cmd, self.env)
                if round_no:
                    samples[name].append((seconds, peak))
        for name, values in samples.items():
            median = statistics.median(v[0] for v in values)
            peak = max(v[1] for v in values)
            self.results.append((scenario, name, median, peak))
            print(f"  {scenario:28} {name:22} {median:8.3f} s  peak {peak:7.1f} MB", flush=True)

    def report(self):
        print("\nRatios (median time / median time of the peer):")
        by_scenario = {}
        for scenario, name, median, _ in self.results:
            by_scenario.setdefault(scenario, {})[name] = median
        for scenario, tools in by_scenario.items():
            peers = {n: t for n, t in tools.items() if not n.startswith("trovalen")}
            for name, t in tools.items():
                if not name.startswith("trovalen"):
                    continue
                ratios = ", ".join(f"{t / pt:.2f} x {pn}" for pn, pt in peers.items() if pt > 0)
                print(f"  {scenario:28} {name:22} {ratios}")

    def full_copy(self, label, src, work):
        dest = os.path.join(work, "dest")
        tools = {
            "trovalen threads=1": (self.trovalen(src, dest, "full", 1), dest),
            "trovalen threads=4": (self.trovalen(src, dest, "full", 4), dest),
            "trovalen threads=8": (self.trovalen(src, dest, "full", 8), dest),
            "cp -a": (["cp", "-a", src, dest], dest),
            "rsync -a": (["rsync", "-a", src + "/", dest + "/"], dest),
        }
        self.measure(f"{label} full copy", tools, lambda name, d, r: clear(d))
        clear(dest)

    def prime(self, src, dest):
        """One destination for every tool, filled and indexed by a full and an incremental run:
        the same times and sizes, so none has work to do."""
        clear(dest)
        for mode in ("full", "incremental"):
            subprocess.run(self.trovalen(src, dest, mode, 8), env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def incremental(self, label, src, work):
        dest = os.path.join(work, "dest")
        self.prime(src, dest)
        tools = {
            "trovalen": (self.trovalen(src, dest, "incremental", 0), dest),
            "rsync -a": (["rsync", "-a", src + "/", dest + "/"], dest),
            "floor (find -printf)": (["sh", "-c", f"find '{src}' -type f -printf '%s %T@\\n' "
                                                  ">/dev/null"], dest),
        }
        self.measure(f"{label} unchanged", tools, lambda name, d, r: None)
        tools.pop("floor (find -printf)")
        self.measure(f"{label} 1% touched", tools,
                     lambda name, d, r: touch_one_percent(src, r * 10 + len(name)))
        clear(dest)

    def million(self, root):
        data = os.path.join(root, "million")
        src = os.path.join(data, "src")
        dest = os.path.join(data, "dest")
        self.prime(src, dest)
        tools = {
            "trovalen": (self.trovalen(src, dest, "incremental", 0), dest),
            "rsync -a": (["rsync", "-a", src + "/", dest + "/"], dest),
        }
        self.measure("million unchanged", tools, lambda name, d, r: None)
        clear(dest)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--root", default=os.path.join(tempfile.gettempdir(), "trovalen-bench"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sets", default="small,large")
    parser.add_argument("--million", action="store_true")
    args = parser.parse_args()
    sets = [s for s in args.sets.split(",") if s]
    wanted = sets + (["million"] if args.million else [])
    subprocess.run([sys.executable, os.path.join(HERE, "gen_data.py"), args.root] + wanted,
                   check=True)
    bench = Bench(args)
    print(f"trovalen-cli: {bench.cli}; {args.repeat} measured rounds each, after one warm-up")
    for name in sets:
        src = os.path.join(args.root, name, "src")
        work = os.path.join(args.root, name)
        bench.full_copy(name, src, work)
        if name != "large":
            bench.incremental(name, src, work)
    if args.million:
        bench.million(args.root)
    bench.report()
    shutil.rmtree(bench.home, ignore_errors=True)


if __name__ == "__main__":
    main()
