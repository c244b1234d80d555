#!/usr/bin/env python3
"""When a user of a cold load gets the first real answer, from outside,
beside the marks the load benches end at: spawn the server in a tree (no
daemon, a fresh home, the snapshot removed: the tree must be a scratch
copy), send `initialize`, then ask `search_symbols` again as soon as each
answer comes back (a millisecond apart) until one is not the loading text.
Gives, from the spawn: the initialize answer, the load's CPU split line (the
"load wall" of cpu81_load_cpu.py), the first real answer and the
"indexing complete" line. Rounds are interleaved across binaries; medians.
With --cpus LIST (as `taskset -c` takes it) the server runs on those CPUs.

usage: wall85_first_answer.py [--cpus LIST] BINARY[,BINARY...] ROUNDS TREE...
"""
import json, os, statistics, subprocess, sys, threading, time

import xref81_session

LOADING = 'Index is loading'
MARKS = [('CPU line', 'load CPU: '), ('complete', 'cold-start indexing complete')]


def one(binary, tree):
    t0 = time.monotonic()
    p = xref81_session.start(binary, tree)
    got = {}

    def read_log():
        for line in p.stderr:
            now = time.monotonic() - t0
            for name, text in MARKS:
                if name not in got and text in line:
                    got[name] = now

    logs = threading.Thread(target=read_log)
    logs.start()
    p.stdout.readline()
    got['initialize'] = time.monotonic() - t0
    xref81_session.send(p, {"jsonrpc": "2.0", "method": "notifications/initialized"})
    ask = {"jsonrpc": "2.0", "method": "tools/call",
           "params": {"name": "search_symbols", "arguments": {"query": "String", "limit": 1}}}
    n = 0
    while True:
        n += 1
        xref81_session.send(p, dict(ask, id=n))
        answer = json.loads(p.stdout.readline())
        text = answer.get('result', {}).get('content', [{}])[0].get('text', '')
        if 'result' not in answer:
            raise RuntimeError(f'no result: {answer}')
        if LOADING not in text:
            got['first answer'] = time.monotonic() - t0
            break
        time.sleep(0.001)
    while 'complete' not in got and logs.is_alive():
        time.sleep(0.005)
    xref81_session.stop(p, tree)
    logs.join()
    return got


def main():
    cpus, binaries, rounds, trees = xref81_session.bench_args(sys.argv[1:])
    order = ['initialize', 'CPU line', 'first answer', 'complete']
    for tree in trees:
        before = os.getloadavg()[0]
        runs = {b: [] for b in binaries}
        for _ in range(rounds):
            for b in binaries:
                runs[b].append(one(b, tree))
        print(f'{os.path.basename(tree.rstrip("/"))}' + (f' on cpus {cpus}' if cpus else '') +
              f' (load average {before:.1f} -> {os.getloadavg()[0]:.1f}), medians of {rounds}, ms from the spawn:')
        for b in binaries:
            med = {k: statistics.median(r[k] for r in runs[b] if k in r) * 1000 for k in order}
            gap = statistics.median((r['first answer'] - r['CPU line']) * 1000 for r in runs[b])
            print(f'  {os.path.basename(b)}: ' + ', '.join(f'{k} {med[k]:.1f}' for k in order) +
                  f' | first answer - CPU line {gap:+.1f}')
        sys.stdout.flush()


main()
