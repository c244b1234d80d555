#!/usr/bin/env python3
"""A cold load's CPU on pools of different sizes, from outside, beside
`ctags -R`: for each round, each thread count and each binary (interleaved,
so all share the machine's load of the moment), start the server in the
tree with TESSARIN_INDEXING_THREADS set (no daemon, a fresh home, the
snapshot removed: the tree must be a scratch copy), and take its wall and
CPU when the load logs its CPU split; then `ctags -R` there, on one thread.

The one-thread load is the work itself; what a larger pool adds on top is
what the threads cost each other and what the machine takes from them
(shared caches, memory, the host), which ctags, on one thread, is spared.
Prints medians per thread count and binary, with the load's split by step.

usage: load_cpu_by_threads.py BINARY[,BINARY...] ROUNDS THREADS[,THREADS...] TREE...
"""
import os, statistics, sys

import xref81_session

NAMES = ['walk', 'parse', 'definitions', 'references', 'rest', 'total']


def main(args):
    if len(args) < 4:
        sys.exit(__doc__)
    binaries = [os.path.abspath(b) for b in args[0].split(',')]
    rounds = int(args[1])
    counts = [int(n) for n in args[2].split(',')]
    med = statistics.median
    for tree in args[3:]:
        before = os.getloadavg()[0]
        runs, tags = {}, []
        for _ in range(rounds):
            for n in counts:
                for b in binaries:
                    os.environ['TESSARIN_INDEXING_THREADS'] = str(n)
                    try:
                        runs.setdefault((n, b), []).append(xref81_session.load_once(b, tree))
                    finally:
                        os.environ.pop('TESSARIN_INDEXING_THREADS', None)
            tags.append(xref81_session.ctags_once(tree)[1])
        tc = med(tags)
        print(f'{os.path.basename(tree.rstrip("/"))} ({rounds} rounds, load average {before:.1f} -> '
              f'{os.getloadavg()[0]:.1f}): ctags -R cpu {tc:.2f} s')
        for n in counts:
            for b in binaries:
                r = runs[(n, b)]
                wall, cpu = med(x[0] for x in r), med(x[1] for x in r)
                split = [med(x[2][i] for x in r) for i in range(len(NAMES))]
                print(f'  {n:3d} threads, {os.path.basename(b)}: wall {wall:.2f} s, cpu {cpu:.2f} s '
                      f'({cpu / tc:.2f}x ctags) | ' + ', '.join(f'{k} {v:.2f}' for k, v in zip(NAMES, split)))
        sys.stdout.flush()


if __name__ == '__main__':
    main(sys.argv[1:])
