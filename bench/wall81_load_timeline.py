#!/usr/bin/env python3
"""The cold load's timeline from outside: spawn the server in a tree (no
daemon, a fresh home, the snapshot removed: the tree must be a scratch copy),
send `initialize`, and mark when each log line of the load arrives, with the
process's CPU then, so each stretch shows its wall and how many CPUs it kept
busy on average. The server's own step line ("load steps") splits the build.
With --cpus LIST (as `taskset -c` takes it) the server runs on those CPUs.
Rounds are interleaved across binaries; medians per mark.

usage: wall81_load_timeline.py [--cpus LIST] BINARY[,BINARY...] ROUNDS TREE...
"""
import os, re, statistics, subprocess, sys, threading, time

import xref81_session

MARKS = [
    ('process start', re.compile(r'tracing initialized')),
    ('build start', re.compile(r'build_reload_data starting')),
    ('walk done', re.compile(r'discovered \d+ source files')),
    ('files parsed', re.compile(r'build_reload_data done')),
    ('CPU line', re.compile(r'load CPU: ')),
    ('complete', re.compile(r'cold-start indexing complete')),
]
STEPS = re.compile(r'load steps \(wall/CPU ms\): (.*)')


def one(binary, tree):
    t0 = time.monotonic()
    p = xref81_session.start(binary, tree, stdout=subprocess.DEVNULL)
    got, steps = {}, None
    for line in p.stderr:
        now = time.monotonic() - t0
        try:
            cpu = xref81_session.proc_cpu(p.pid)
        except OSError:
            cpu = float('nan')
        for name, rx in MARKS:
            if name not in got and rx.search(line):
                got[name] = (now, cpu)
        m = STEPS.search(line)
        if m:
            steps = {k: tuple(float(x) for x in v.split('/'))
                     for k, v in (part.rsplit(' ', 1) for part in m.group(1).split(', '))}
        if 'complete' in got:
            break
    xref81_session.stop(p, tree)
    return got, steps


def main():
    args = sys.argv[1:]
    cpus, binaries, rounds, trees = xref81_session.bench_args(args)
    med = statistics.median
    for tree in trees:
        runs = {b: [] for b in binaries}
        for _ in range(rounds):
            for b in binaries:
                runs[b].append(one(b, tree))
        print(f'{os.path.basename(tree.rstrip("/"))}' + (f' on cpus {cpus}' if cpus else '') +
              f' (load average {os.getloadavg()[0]:.1f}), medians of {rounds}:')
        for b in binaries:
            print(f'  {os.path.basename(b)}')
            prev_w = prev_c = 0.0
            for name, _ in MARKS:
                ws = [r[0][name][0] for r in runs[b] if name in r[0]]
                cs = [r[0][name][1] for r in runs[b] if name in r[0]]
                if not ws:
                    continue
                w, c = med(ws), med(cs)
                busy = (c - prev_c) / (w - prev_w) if w > prev_w else 0
                print(f'    {name:14s} at {w * 1000:7.1f} ms  (+{(w - prev_w) * 1000:6.1f} ms, {busy:5.1f} CPUs busy)')
                prev_w, prev_c = w, c
            names = [k for k in (runs[b][0][1] or {})]
            if names:
                parts = []
                for k in names:
                    vals = [r[1][k] for r in runs[b] if r[1] and k in r[1]]
                    w, c = med(v[0] for v in vals), med(v[1] for v in vals)
                    parts.append(f'{k} {w:.0f}/{c:.0f} ({c / w if w else 0:.1f})')
                print('    steps wall/CPU ms (CPUs busy): ' + ', '.join(parts))
        sys.stdout.flush()


main()
