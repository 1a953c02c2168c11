#!/usr/bin/env python3
"""Builds the benchmark data sets with a fixed seed, so every machine measures the same trees.

  small    100,000 files of 1-16 KiB in 5,000 folders (50 x 100)
  large    20 files of 100 MiB
  mixed    4,000 files, sizes log-uniform from 1 KiB to 8 MiB (about 3.8 GB)
  million        1,000,000 files of 0-64 bytes in 10,000 folders of 100 (100 x 100 x 100)
  million_wide   1,000,000 files of 0-64 bytes: 100 top folders x 10 x 1,000 files
  million_deep   1,000,000 files of 0-64 bytes: 10 top folders x 10 x 10 x 1,000 files, the
                 same 1,000-file folders as million_wide one level deeper below few top folders

Usage: gen_data.py ROOT NAME...   (writes ROOT/NAME/src; an existing complete set is kept)
"""
import math
import os
import random
import shutil
import sys

SEED = 20250307
MIB = 1 << 20
ESTIMATED_BYTES = {
    "small": 100_000 * 8704,
    "small20k": 20_000 * 8704,
    "large": 20 * 100 * MIB,
    "mixed": 3_900_000_000,
    "million": 1_000_000 * 4096,  # one block each on most file systems
    "million_wide": 1_000_000 * 4096,
    "million_deep": 1_000_000 * 4096,
}
# Each data set must fit, with a destination copy beside it, within this much disk.
DISK_LIMIT = 10 * 1000**3


def block_source(rng):
    # One random mebibyte reused with a per-block counter: incompressible, fast to write.
    return rng.randbytes(MIB)


def write_sized(path, size, block, counter):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            n = min(left, MIB)
            header = counter.to_bytes(8, "little")
            out.write((header + block[8:n]) if n > 8 else header[:n])
            counter += 1
            left -= n
    return counter


def make_small(dest, rng):
    block = block_source(rng)
    counter = 0
    for top in range(50):
        for sub in range(100):
            folder = os.path.join(dest, f"d{top:02d}", f"s{sub:03d}")
            os.makedirs(folder, exist_ok=True)
            for f in range(20):
                size = rng.randint(1024, 16 * 1024)
                counter = write_sized(os.path.join(folder, f"f{f:02d}.dat"), size, block, counter)


def make_small20k(dest, rng):
    # The first tenth of small's shape: 20,000 files, where one copy thread is timed.
    block = block_source(rng)
    counter = 0
    for top in range(10):
        for sub in range(100):
            folder = os.path.join(dest, f"d{top:02d}", f"s{sub:03d}")
            os.makedirs(folder, exist_ok=True)
            for f in range(20):
                size = rng.randint(1024, 16 * 1024)
                counter = write_sized(os.path.join(folder, f"f{f:02d}.dat"), size, block, counter)


def make_large(dest, rng):
    block = block_source(rng)
    os.makedirs(dest, exist_ok=True)
    counter = 0
    for i in range(20):
        counter = write_sized(os.path.join(dest, f"large{i:02d}.bin"), 100 * MIB, block, counter)


def make_mixed(dest, rng):
    block = block_source(rng)
    counter = 0
    low, high = math.log(1024), math.log(8 * MIB)
    for i in range(4000):
        folder = os.path.join(dest, f"m{i // 100:02d}")
        os.makedirs(folder, exist_ok=True)
        size = int(math.exp(rng.uniform(low, high)))
        counter = write_sized(os.path.join(folder, f"file{i:04d}.bin"), size, block, counter)


def make_tiny_files(dest, rng, shape):
    """shape: folder counts per level, then files per folder; names carry their level."""
    payload = rng.randbytes(64)
    *levels, per_folder = shape

    def fill(folder, depth):
        if depth == len(levels):
            os.makedirs(folder, exist_ok=True)
            width = len(str(per_folder - 1))
            for f in range(per_folder):
                with open(os.path.join(folder, f"x{f:0{width}d}"), "wb") as out:
                    out.write(payload[: rng.randint(0, 64)])
            return
        width = len(str(levels[depth] - 1))
        for i in range(levels[depth]):
            fill(os.path.join(folder, f"{'tuvw'[depth]}{i:0{width}d}"), depth + 1)

    fill(dest, 0)


def make_million(dest, rng):
    make_tiny_files(dest, rng, (100, 100, 100))


def make_million_wide(dest, rng):
    make_tiny_files(dest, rng, (100, 10, 1000))


def make_million_deep(dest, rng):
    make_tiny_files(dest, rng, (10, 10, 10, 1000))


MAKERS = {"small": make_small, "small20k": make_small20k, "large": make_large, "mixed": make_mixed,
          "million": make_million,
          "million_wide": make_million_wide, "million_deep": make_million_deep}


def main():
    if len(sys.argv) < 3 or any(name not in MAKERS for name in sys.argv[2:]):
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    for name in sys.argv[2:]:
        src = os.path.join(root, name, "src")
        done = os.path.join(root, name, ".complete")
        if os.path.exists(done):
            print(f"{name}: present")
            continue
        need = 2 * ESTIMATED_BYTES[name]
        if need > DISK_LIMIT:
            print(f"{name}: needs {need / 1e9:.1f} GB, over the 10 GB limit", file=sys.stderr)
            return 1
        free = shutil.disk_usage(root).free
        if free < need + 1000**3:
            print(f"{name}: needs {need / 1e9:.1f} GB, only {free / 1e9:.1f} GB free",
                  file=sys.stderr)
            return 1
        shutil.rmtree(os.path.join(root, name), ignore_errors=True)
        print(f"{name}: generating into {src}")
        MAKERS[name](src, random.Random(f"{SEED}-{name}"))
        open(done, "w").close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
