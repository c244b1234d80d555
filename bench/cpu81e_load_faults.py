#!/usr/bin/env python3
"""The per-file costs of a cold load that the kernel carries, from outside:
for each binary and round (interleaved, so all share the machine's load of
the moment), start the server in the tree (no daemon, a fresh home, the
snapshot removed: the tree must be a scratch copy), send `initialize`, and
read the process's CPU and minor page faults when the load logs its CPU
split. With --syscalls, each binary runs once more under `perf record` on
the memory-map calls (mmap, munmap, mprotect, madvise), which take the
memory-map lock for writing and stall every thread's page faults: their
counts over the same window. Prints medians per binary.

usage: cpu81e_load_faults.py [--syscalls] BINARY[,BINARY...] ROUNDS TREE...
"""
import os, shutil, statistics, subprocess, sys, tempfile

import xref81_session

CALLS = ['mmap', 'munmap', 'mprotect', 'madvise']


def faults_once(binary, tree):
    fields = xref81_session.stat_at_split(binary, tree)
    return ((int(fields[11]) + int(fields[12])) / xref81_session.CLK, int(fields[7]))


def syscalls_once(binary, tree, scratch):
    """Counts of the memory-map calls from the server's start to its CPU
    split, through perf's control fifo, as cpu81b_load_profile records."""
    events = [a for c in CALLS for a in ('-e', f'syscalls:sys_enter_{c}')]
    data, _ = xref81_session.recorded_load(binary, tree, scratch, events, 'calls.data')
    out = subprocess.run(['perf', 'script', '-i', data, '-F', 'event'], capture_output=True, text=True).stdout
    return {c: out.count(f'sys_enter_{c}:') for c in CALLS}


def main(args):
    with_calls = args[0] == '--syscalls'
    if with_calls:
        args = args[1:]
    binaries = [os.path.abspath(b) for b in args[0].split(',')]
    rounds, trees = int(args[1]), args[2:]
    med = statistics.median
    with tempfile.TemporaryDirectory(prefix='cpu81e-faults-') as scratch:
        for tree in trees:
            runs = {b: [] for b in binaries}
            before = os.getloadavg()[0]
            for _ in range(rounds):
                for b in binaries:
                    runs[b].append(faults_once(b, tree))
            after = os.getloadavg()[0]
            print(f'{os.path.basename(tree.rstrip("/"))} (load average {before:.1f} -> {after:.1f}):')
            for b in binaries:
                line = (f'  {os.path.basename(b)}: load cpu {med(r[0] for r in runs[b]):.2f} s, '
                        f'minor faults {med(r[1] for r in runs[b]):.0f}')
                if with_calls:
                    calls = syscalls_once(b, tree, scratch)
                    line += ', ' + ', '.join(f'{c} {calls[c]}' for c in CALLS)
                print(line)
            sys.stdout.flush()


if __name__ == '__main__':
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1:])
