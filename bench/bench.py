#!/usr/bin/env python3
"""Times trovalen-cli run against cp -a and rsync -a on the data sets of gen_data.py.

Usage: bench.py --cli PATH [--base PATH] [--root DIR] [--repeat N] [--sets small,large,mixed] [--million]
                [--layouts million,million_wide,million_deep] [--keep-data]
                [--startup] [--reflink] [--real-tree [--real-tree-from DIR]]

For each data set, in one run and alternating the tools between repetitions:
  full copy into an empty destination: trovalen with 1, 4 and 8 threads, cp -a, rsync -a;
  unchanged incremental run: trovalen, rsync -a, and the floor (find -printf of size and time);
  incremental after touching 1 % of the files: trovalen, rsync -a.
  --base      an earlier trovalen-cli run in turns with --cli in every scenario above, so that
              before/after ratios come from one run on one machine.
Prints medians, the ratio to each peer, peak memory (/usr/bin/time -v) and its ratio. Warm cache:
every scenario is run once before the measured repetitions.
  --million   the unchanged incremental run over 1,000,000 files in each of the --layouts
              (time against rsync -a and the floor, peak memory against rsync -a). Each tree
              takes about 8 GB with its destination, so each is removed once measured unless
              --keep-data.
  --real-tree the unchanged incremental run over a copy (cp -a, made here) of a system folder,
              /usr/share unless --real-tree-from: real trees have few files a folder (about 13
              in /usr/share), links and odd names, so per-folder costs count where the
              generated trees of 100-1,000 files a folder hide them. Against rsync -a and the
              floor; the copy is removed afterwards unless --keep-data.
  --startup   trovalen-cli --help against /bin/true, many starts in interleaved batches, and
              the shared libraries it loads.
  --reflink   a full copy inside a loop-mounted btrfs (or XFS with reflink) image made in the
              work folder, against cp -a --reflink=always and --reflink=never; skipped with the
              reason where loop devices or the file system tools are unavailable.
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
sys.path.insert(0, HERE)
import gen_data  # noqa: E402

MILLION_LAYOUTS = ("million", "million_wide", "million_deep")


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


def remove_tree(path):
    # rm is several times faster than shutil.rmtree over a million files.
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", path], check=False)


def clear(path):
    remove_tree(path)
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
        # An earlier build timed in turns with this one on the same scenarios ("base ...").
        self.base = os.path.abspath(args.base) if args.base else None
        self.repeat = args.repeat
        self.home = tempfile.mkdtemp(prefix="trovalen-bench-home-")
        self.env = dict(os.environ, HOME=self.home)
        self.results = []
        self.notes = []  # lines for the report that are not timed scenarios

    def trovalen(self, src, dest, mode, threads, cli=None):
        return [cli or self.cli, "run", "--source", src, "--dest", dest, "--mode", mode,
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
        print("\nRatios (median time / median time of the peer; peak memory / the peer's):")
        by_scenario = {}
        for scenario, name, median, peak in self.results:
            by_scenario.setdefault(scenario, {})[name] = (median, peak)
        for scenario, tools in by_scenario.items():
            peers = {n: v for n, v in tools.items() if not n.startswith("trovalen")}
            for name, (t, peak) in tools.items():
                if not name.startswith("trovalen"):
                    continue
                ratios = ", ".join(f"{t / pt:.2f} x {pn}" for pn, (pt, _) in peers.items()
                                   if pt > 0)
                # The floor is a listing, not a tool doing the job: its memory means nothing.
                memory = ", ".join(f"{peak / pp:.1f} x {pn}" for pn, (_, pp) in peers.items()
                                   if pp > 0 and not pn.startswith("floor"))
                print(f"  {scenario:28} {name:22} {ratios}" + (f"; memory {memory}"
                                                                if memory else ""))
        for line in self.notes:
            print(line)

    def full_copy(self, label, src, work):
        dest = os.path.join(work, "dest")
        tools = {
            "trovalen threads=1": (self.trovalen(src, dest, "full", 1), dest),
            "trovalen threads=4": (self.trovalen(src, dest, "full", 4), dest),
            "trovalen threads=8": (self.trovalen(src, dest, "full", 8), dest),
            **({f"base threads={n}": (self.trovalen(src, dest, "full", n, self.base), dest)
                for n in (1, 8)} if self.base else {}),
            "cp -a": (["cp", "-a", src, dest], dest),
            # A run ends with its copies on disk; cp -a returns with them still in memory. This
            # peer pays for the same write-back.
            "cp -a; sync": (["sh", "-c", f"cp -a '{src}' '{dest}' && sync"], dest),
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

    def unchanged_tools(self, src, dest):
        """A run over a primed destination: trovalen, rsync, and the floor of reading every
        file's size and time once."""
        return {
            "trovalen": (self.trovalen(src, dest, "incremental", 0), dest),
            **({"base": (self.trovalen(src, dest, "incremental", 0, self.base), dest)}
               if self.base else {}),
            "rsync -a": (["rsync", "-a", src + "/", dest + "/"], dest),
            "floor (find -printf)": (["sh", "-c", f"find '{src}' -type f -printf '%s %T@\\n' "
                                                  ">/dev/null"], dest),
        }

    def incremental(self, label, src, work):
        dest = os.path.join(work, "dest")
        self.prime(src, dest)
        tools = self.unchanged_tools(src, dest)
        self.measure(f"{label} unchanged", tools, lambda name, d, r: None)
        tools.pop("floor (find -printf)")
        self.measure(f"{label} 1% touched", tools,
                     lambda name, d, r: touch_one_percent(src, r * 10 + len(name)))
        clear(dest)

    def million(self, root, layout, keep):
        data = os.path.join(root, layout)
        src = os.path.join(data, "src")
        dest = os.path.join(data, "dest")
        self.prime(src, dest)
        self.measure(f"{layout} unchanged", self.unchanged_tools(src, dest),
                     lambda name, d, r: None)
        clear(dest)
        if not keep:
            remove_tree(data)

    def real_tree(self, root, origin, keep):
        data = os.path.join(root, "real_tree")
        src = os.path.join(data, "src")
        dest = os.path.join(data, "dest")
        if not os.path.isdir(src):
            os.makedirs(data, exist_ok=True)
            # What this user cannot read stays out of the copy; cp says so and goes on.
            subprocess.run(["cp", "-a", origin, src], check=False, stderr=subprocess.DEVNULL)
        files = folders = 0
        for _, dirs, names in os.walk(src):
            folders += 1
            files += len(names)
        self.notes.append(f"real tree: a copy of {origin}, {files} entries in {folders} folders "
                          f"({files / max(folders, 1):.1f} a folder)")
        self.prime(src, dest)
        self.measure(f"real tree ({os.path.basename(origin)}) unchanged",
                     self.unchanged_tools(src, dest), lambda name, d, r: None)
        clear(dest)
        if not keep:
            remove_tree(data)

    def startup(self, batches=15, per_batch=40):
        """Process start-up: many starts of each program in batches that take turns."""
        programs = {"trovalen-cli --help": [self.cli, "--help"], "/bin/true": ["/bin/true"]}
        null = os.open(os.devnull, os.O_WRONLY)
        actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
        samples = {name: [] for name in programs}

        def batch(argv):
            start = time.perf_counter()
            for _ in range(per_batch):
                pid = os.posix_spawn(argv[0], argv, self.env, file_actions=actions)
                _, status = os.waitpid(pid, 0)
                if os.waitstatus_to_exitcode(status) != 0:
                    sys.exit(f"failed: {' '.join(argv)}")
            return (time.perf_counter() - start) / per_batch

        for name, argv in programs.items():  # warm-up
            batch(argv)
        for round_no in range(batches):
            order = list(programs) if round_no % 2 == 0 else list(reversed(programs))
            for name in order:
                samples[name].append(batch(programs[name]))
        for name, values in samples.items():
            median = statistics.median(values)
            self.results.append(("start-up", name.replace("trovalen-cli", "trovalen"), median,
                                 float("nan")))
            print(f"  {'start-up':28} {name:22} {median * 1000:8.3f} ms per start "
                  f"({batches} batches of {per_batch})", flush=True)
        os.close(null)
        env = dict(self.env, LD_TRACE_LOADED_OBJECTS="1")
        listed = subprocess.run([self.cli], env=env, capture_output=True, text=True).stdout
        libraries = [line.split()[0] for line in listed.splitlines() if line.strip()]
        self.notes.append(f"  trovalen-cli loads {len(libraries)} shared objects: "
                          + " ".join(os.path.basename(lib) for lib in libraries))

    def reflink(self, root):
        """A full copy where the destination's file system can share extents with the source."""
        work = os.path.join(root, "reflink")
        image = os.path.join(work, "fs.img")
        mount = os.path.join(work, "mnt")

        def skip(reason):
            print(f"  reflink: skipped: {reason}", flush=True)
            self.notes.append(f"  reflink: skipped: {reason}")

        if os.geteuid() != 0:
            return skip("mounting a loop image needs root")
        makers = [("btrfs", ["mkfs.btrfs", "-q", "-f"]), ("xfs", ["mkfs.xfs", "-q", "-f",
                                                                  "-m", "reflink=1"])]
        maker = next(((kind, cmd) for kind, cmd in makers if shutil.which(cmd[0])), None)
        if maker is None:
            return skip("neither mkfs.btrfs nor mkfs.xfs is installed "
                        "(apt-get install btrfs-progs or xfsprogs)")
        if subprocess.run(["losetup", "-f"], capture_output=True).returncode != 0:
            return skip("no free loop device")
        kind, mkfs = maker
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(mount)
        count, size = 10, 100 * gen_data.MIB
        free = shutil.disk_usage(root).free
        if free < 3 * count * size + 1000**3:
            return skip(f"needs {3 * count * size / 1e9:.1f} GB, only {free / 1e9:.1f} GB free")
        with open(image, "wb") as out:  # sparse: takes only what is written into it
            out.truncate(4 * count * size)
        mounted = False
        try:
            if subprocess.run(mkfs + [image], capture_output=True).returncode != 0:
                return skip(f"{mkfs[0]} failed")
            made = subprocess.run(["mount", "-o", "loop", image, mount], capture_output=True,
                                  text=True)
            if made.returncode != 0:
                return skip(f"cannot mount a loop image: {made.stderr.strip()}")
            mounted = True
            src = os.path.join(mount, "src")
            os.makedirs(src)
            block = gen_data.block_source(gen_data.random.Random("reflink"))
            counter = 0
            for i in range(count):
                counter = gen_data.write_sized(os.path.join(src, f"big{i:02d}.bin"), size, block,
                                               counter)
            os.sync()
            dest = os.path.join(mount, "dest")
            tools = {
                "trovalen threads=1": (self.trovalen(src, dest, "full", 1), dest),
                "trovalen threads=8": (self.trovalen(src, dest, "full", 8), dest),
                "cp -a --reflink=always": (["cp", "-a", "--reflink=always", src, dest], dest),
                "cp -a --reflink=never": (["cp", "-a", "--reflink=never", src, dest], dest),
            }
            self.measure(f"reflink ({kind}) full copy", tools, lambda name, d, r: clear(d))
            # Whether the last copy shared its extents: a clone takes next to no space.
            clear(dest)
            before = shutil.disk_usage(mount).used
            subprocess.run(self.trovalen(src, dest, "full", 8), env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.sync()
            grown = shutil.disk_usage(mount).used - before
            self.notes.append(f"  reflink ({kind}): trovalen's copy of {count * size / 1e9:.1f}"
                              f" GB took {grown / 1e6:.0f} MB of new space "
                              f"({'extents shared' if grown < count * size / 10 else 'copied'})")
        finally:
            if mounted:
                subprocess.run(["umount", mount], check=False)
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--base", help="an earlier trovalen-cli, timed in turns with --cli")
    parser.add_argument("--root", default=os.path.join(tempfile.gettempdir(), "trovalen-bench"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sets", default="small,large")
    parser.add_argument("--million", action="store_true")
    parser.add_argument("--layouts", default=",".join(MILLION_LAYOUTS))
    parser.add_argument("--keep-data", action="store_true")
    parser.add_argument("--startup", action="store_true")
    parser.add_argument("--reflink", action="store_true")
    parser.add_argument("--real-tree", action="store_true")
    parser.add_argument("--real-tree-from", default="/usr/share")
    args = parser.parse_args()
    sets = [s for s in args.sets.split(",") if s]
    layouts = [s for s in args.layouts.split(",") if s] if args.million else []
    if any(layout not in MILLION_LAYOUTS for layout in layouts):
        sys.exit(f"--layouts: one or more of {', '.join(MILLION_LAYOUTS)}")

    def generate(names):
        if names:
            subprocess.run([sys.executable, os.path.join(HERE, "gen_data.py"), args.root] + names,
                           check=True)

    generate(sets)
    bench = Bench(args)
    print(f"trovalen-cli: {bench.cli}; {args.repeat} measured rounds each, after one warm-up")
    if args.startup:
        bench.startup()
    for name in sets:
        src = os.path.join(args.root, name, "src")
        work = os.path.join(args.root, name)
        bench.full_copy(name, src, work)
        if name != "large":
            bench.incremental(name, src, work)
    # One million-file tree at a time: together they would not fit beside the others.
    for layout in layouts:
        generate([layout])
        bench.million(args.root, layout, args.keep_data)
    if args.real_tree:
        bench.real_tree(args.root, args.real_tree_from, args.keep_data)
    if args.reflink:
        bench.reflink(args.root)
    bench.report()
    shutil.rmtree(bench.home, ignore_errors=True)


if __name__ == "__main__":
    main()
