#!/usr/bin/env python3
"""Deterministic test trees for the sync benchmark.

  sync_gen.py small ROOT   50,000 files of 1-8 KiB in 1,000 folders three levels deep
  sync_gen.py mixed ROOT   5,000 files from 1 KiB to 32 MiB (mostly small, a few large)
  sync_gen.py touch ROOT PERCENT SEED
                           appends to PERCENT % of the files under ROOT (new size, new time)
"""
import os
import random
import sys


def folders(rng, root, count):
    names = []
    for i in range(count):
        names.append(os.path.join(root, "d%02d" % (i % 10), "e%02d" % ((i // 10) % 10),
                                  "f%03d" % i))
    for name in names:
        os.makedirs(name, exist_ok=True)
    return names


def write(path, size, rng):
    block = rng.randbytes(min(size, 65536))
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(block[:left])
            left -= len(block)


def small(root):
    rng = random.Random(1)
    dirs = folders(rng, root, 1000)
    for i in range(50000):
        write(os.path.join(dirs[i % len(dirs)], "s%05d.txt" % i), rng.randint(1024, 8192), rng)


def mixed(root):
    rng = random.Random(2)
    dirs = folders(rng, root, 200)
    for i in range(5000):
        roll = rng.random()
        if roll < 0.90:
            size = rng.randint(1024, 64 * 1024)
        elif roll < 0.99:
            size = rng.randint(64 * 1024, 4 << 20)
        else:
            size = rng.randint(4 << 20, 32 << 20)
        write(os.path.join(dirs[i % len(dirs)], "m%04d.bin" % i), size, rng)


def touch(root, percent, seed):
    rng = random.Random(seed)
    files = []
    for folder, _, names in os.walk(root):
        files.extend(os.path.join(folder, n) for n in names)
    files.sort()
    chosen = rng.sample(files, max(1, len(files) * percent // 100))
    for path in chosen:
        with open(path, "ab") as out:
            out.write(b"changed %d\n" % seed)
    print(len(chosen))


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "small":
        small(sys.argv[2])
    elif kind == "mixed":
        mixed(sys.argv[2])
    elif kind == "touch":
        touch(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
