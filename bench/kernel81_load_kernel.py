#!/usr/bin/env python3
"""The kernel's part of a cold load's CPU, from outside: for each binary and
round (interleaved, so all share the machine's load of the moment), start the
server in the tree (no daemon, a fresh home, the snapshot removed: the tree
must be a scratch copy), send `initialize`, and read the process's user and
system CPU and its minor page faults when the load logs its CPU split; and `ctags -R` in the same rounds, its user and system CPU beside
them. Prints medians per binary.

usage: kernel81_load_kernel.py BINARY[,BINARY...] ROUNDS TREE...
"""
import os, statistics, subprocess, sys, tempfile

import xref81_session


def once(binary, tree):
    fields = xref81_session.stat_at_split(binary, tree)
    clk = xref81_session.CLK
    return int(fields[11]) / clk, int(fields[12]) / clk, int(fields[7])


def ctags_once(tree):
    fd, out = tempfile.mkstemp(prefix='kernel81-tags-')
    os.close(fd)
    p = subprocess.Popen(['ctags', '-R', '-f', out, '.'], cwd=tree, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, _, ru = os.wait4(p.pid, 0)
    os.unlink(out)
    return ru.ru_utime, ru.ru_stime, ru.ru_minflt


def main(args):
    binaries = [os.path.abspath(b) for b in args[0].split(',')]
    rounds, trees = int(args[1]), args[2:]
    med = statistics.median
    for tree in trees:
        runs = {b: [] for b in binaries + ['ctags']}
        before = os.getloadavg()[0]
        for _ in range(rounds):
            for b in binaries:
                runs[b].append(once(b, tree))
            runs['ctags'].append(ctags_once(tree))
        after = os.getloadavg()[0]
        print(f'{os.path.basename(tree.rstrip("/"))} ({rounds} rounds, load average {before:.1f} -> {after:.1f}):')
        for b in binaries + ['ctags']:
            r = runs[b]
            print(f'  {os.path.basename(b)}: user {med(x[0] for x in r):.2f} s, system {med(x[1] for x in r):.2f} s, '
                  f'total {med(x[0] + x[1] for x in r):.2f} s, minor faults {med(x[2] for x in r):.0f}')
        sys.stdout.flush()


if __name__ == '__main__':
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1:])
