#!/usr/bin/env python3
"""The cold load's CPU and wall from outside beside `ctags -R`, and whether two
builds index a tree alike, on real trees.

load mode: for each tree and round (interleaved, so every binary and ctags
share the machine's load of the moment), start each binary in the tree (no
daemon, a fresh home, the snapshot removed: the tree must be a scratch copy),
send `initialize`, and take the process's CPU and wall when the load logs its
CPU split; then run `ctags -R` there. With --cpus LIST (as `taskset -c`
takes it) this script, and so both, runs on those CPUs only. Prints medians, the load's split by step, and the load
average before and after each tree.

same mode: load the tree cold with each binary, let it write its snapshot, and
compare the snapshots byte for byte, but for the stamp of the file that wrote
them (bytes 41 to 56 from version 15: the file's inode number and birth time).
The snapshot holds every file's symbol and reference records, import aliases
and derived maps, so equal bytes mean equal records. Exits 1 when they differ.

usage: cpu81_load_cpu.py load [--cpus LIST] BINARY[,BINARY...] ROUNDS TREE...
       cpu81_load_cpu.py same OLD_BINARY NEW_BINARY TREE...
"""
import os, re, shutil, statistics, subprocess, sys, tempfile

import xref81_session

SNAPSHOT_WRITTEN = re.compile(r'index serialized to project data dir')
# A session that restored writes no settled snapshot; waiting for one would hang.
RESTORED = re.compile(r'restore steps \(wall/CPU ms\)')
NAMES = ['walk', 'parse', 'definitions', 'references', 'rest', 'total']


def load_mode(args):
    cpus, binaries, rounds, trees = xref81_session.bench_args(args)
    med = statistics.median
    for tree in trees:
        before = os.getloadavg()[0]
        loads, tags = {b: [] for b in binaries}, []
        for _ in range(rounds):
            for b in binaries:
                loads[b].append(xref81_session.load_once(b, tree))
            tags.append(xref81_session.ctags_once(tree))
        after = os.getloadavg()[0]
        tw, tc = med(t[0] for t in tags), med(t[1] for t in tags)
        where = f' on cpus {cpus}' if cpus else ''
        print(f'{os.path.basename(tree.rstrip("/"))}{where} (load average {before:.1f} -> {after:.1f}): '
              f'ctags -R wall {tw:.2f} s cpu {tc:.2f} s')
        for b in binaries:
            runs = loads[b]
            lw, lc = med(r[0] for r in runs), med(r[1] for r in runs)
            split = [med(r[2][i] for r in runs) for i in range(len(NAMES))]
            print(f'  {os.path.basename(b)}: load wall {lw:.2f} s cpu {lc:.2f} s | ctags/load wall {tw / lw:.2f}x, '
                  f'load/ctags cpu {lc / tc:.2f}x')
            print('     split (CPU s): ' + ', '.join(f'{n} {v:.2f}' for n, v in zip(NAMES, split)) +
                  f' | refs/parse {split[3] / split[1]:.2f}x, load/parse {lc / split[1]:.2f}x')
        sys.stdout.flush()


def snapshot_of(binary, tree, keep):
    p = xref81_session.start(binary, tree, stdout=subprocess.DEVNULL)
    written = restored = False
    for line in p.stderr:
        if SNAPSHOT_WRITTEN.search(line):
            written = True
            break
        if RESTORED.search(line):
            restored = True
            break
    if written:
        shutil.copyfile(os.path.join(tree, '.tessarin', 'index.bin'), keep)
    xref81_session.stop(p, tree)
    if restored:
        raise RuntimeError(f'{binary} restored {tree} instead of loading it cold: '
                           'another snapshot landed before the start')
    if not written:
        raise RuntimeError(f'{binary} wrote no snapshot of {tree}')


STAMP_FROM, STAMP_TO, FIRST_STAMPED = 41, 57, 15


def same_snapshots(a, b):
    """Whether two snapshot files hold the same bytes outside their stamps."""
    with open(a, 'rb') as fa, open(b, 'rb') as fb:
        ha, hb = fa.read(STAMP_TO), fb.read(STAMP_TO)
        if ha[:1] != hb[:1]:
            return False
        if ha[:1] and ha[0] >= FIRST_STAMPED:
            ha, hb = ha[:STAMP_FROM], hb[:STAMP_FROM]
        if ha != hb:
            return False
        while True:
            ca, cb = fa.read(1 << 20), fb.read(1 << 20)
            if ca != cb:
                return False
            if not ca:
                return True


def same_mode(args):
    old, new, trees = os.path.abspath(args[0]), os.path.abspath(args[1]), args[2:]
    differ = False
    with tempfile.TemporaryDirectory(prefix='cpu81-same-') as scratch:
        for tree in trees:
            a, b = os.path.join(scratch, 'old.bin'), os.path.join(scratch, 'new.bin')
            snapshot_of(old, tree, a)
            snapshot_of(new, tree, b)
            same = same_snapshots(a, b)
            differ = differ or not same
            print(f'{os.path.basename(tree.rstrip("/"))}: snapshots of {os.path.getsize(a)} and {os.path.getsize(b)} '
                  f'bytes {"identical" if same else "DIFFER"}')
    sys.exit(1 if differ else 0)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == 'load':
        load_mode(args)
    elif mode == 'same':
        same_mode(args)
    else:
        sys.exit(__doc__)


main()
