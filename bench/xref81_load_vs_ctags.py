#!/usr/bin/env python3
"""The cold load from outside beside `ctags -R`, on real trees, in one run.

For each tree and round (interleaved, so both share the machine's load of the
moment): spawn the server in the tree (no daemon, a fresh home, the tree's snapshot
removed, so the tree must be a scratch copy), send
`initialize`, and take its wall and CPU when the load logs its CPU split;
then run `ctags -R` there and take its wall and CPU. Prints the medians.

usage: xref81_load_vs_ctags.py BINARY[,BINARY...] ROUNDS TREE...
Several binaries (before and after a change) take their turns in each round.
"""
import os, statistics, sys

import xref81_session

load_once, ctags_once = xref81_session.load_once, xref81_session.ctags_once


def main():
    binaries = [os.path.abspath(b) for b in sys.argv[1].split(',')]
    rounds, trees = int(sys.argv[2]), sys.argv[3:]
    names = ['walk', 'parse', 'definitions', 'references', 'rest', 'total']
    med = statistics.median
    for tree in trees:
        loads, tags = {b: [] for b in binaries}, []
        for _ in range(rounds):
            for b in binaries:
                loads[b].append(load_once(b, tree))
            tags.append(ctags_once(tree))
        tw, tc = med(t[0] for t in tags), med(t[1] for t in tags)
        print(f'{os.path.basename(tree.rstrip("/"))}: ctags -R wall {tw:.2f} s cpu {tc:.2f} s')
        for b in binaries:
            runs = loads[b]
            lw, lc = med(l[0] for l in runs), med(l[1] for l in runs)
            split = [med(l[2][i] for l in runs) for i in range(6)]
            print(f'  {os.path.basename(b)}: load wall {lw:.2f} s cpu {lc:.2f} s | ctags/load wall {tw / lw:.2f}x, '
                  f'load/ctags cpu {lc / tc:.2f}x')
            print('     split (CPU s): ' + ', '.join(f'{n} {v:.2f}' for n, v in zip(names, split)) +
                  f' | refs/parse {split[3] / split[1]:.2f}x, load/parse {lc / split[1]:.2f}x')
        sys.stdout.flush()


main()
