#!/usr/bin/env python3
"""Builds of the server (or one build under other allocators) side by side, from outside.

  alloc81_allocators.py load    VARIANTS ROUNDS TREE...   cold load wall and CPU (to the load's CPU split)
  alloc81_allocators.py session VARIANTS ROUNDS TREE      peak and steady VmRSS of a local session
  alloc81_allocators.py daemon  VARIANTS ROUNDS TREE [CYCLES]
                                                          daemon VmRSS before the first open, after the last close
  alloc81_allocators.py restore VARIANTS ROUNDS TREE      spawn to the first answer that is not a loading one,
                                                          restoring the snapshot the variant's own cold load wrote

VARIANTS: NAME=PATH[,NAME=PATH...]; PATH is a binary or a wrapper script that
execs one (e.g. under LD_PRELOAD), so the process measured is the server.
Rounds are interleaved (every variant once a round, in turn) and medians are
printed beside each other, with the load average before and after. TREE must
be a scratch copy: sessions write its .tessarin folder and it is removed.
"""
import json, os, shutil, statistics, subprocess, sys, tempfile, time

import memory_history_daemon as mem
import xref81_session as xs

SNAPSHOT_WRITTEN = 'index serialized to project data dir'


def restore_once(binary, tree):
    # The cold load writes the snapshot; then a second start restores it.
    p = xs.start(binary, tree, stdout=subprocess.DEVNULL)
    for line in p.stderr:
        if SNAPSHOT_WRITTEN in line: break
    p.stdin.close(); p.wait(timeout=60); shutil.rmtree(p.home, ignore_errors=True)
    home = tempfile.mkdtemp(prefix='alloc81-home-')
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', TESSARIN_HOME=home, SPDLOG_LEVEL='error')
    t0 = time.monotonic()
    p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    xs.send(p, xs.INITIALIZE)
    p.stdout.readline()
    xs.send(p, {"jsonrpc": "2.0", "method": "notifications/initialized"})
    seconds = None
    for i in range(1, 100000):
        xs.send(p, {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                    "params": {"name": "search_symbols", "arguments": {"query": "get"}}})
        line = p.stdout.readline()
        if not line: break
        if '"text":"Index is ' not in line and '"result"' in line:
            seconds = time.monotonic() - t0
            break
        time.sleep(0.002)
    cpu = xs.proc_cpu(p.pid)
    p.home = home
    xs.stop(p, tree)
    return {'restore_s': seconds or -1, 'restore_cpu_s': cpu}


def load_once(binary, tree):
    wall, cpu, _ = xs.load_once(binary, tree)
    return {'wall_s': wall, 'cpu_s': cpu}


def main():
    if len(sys.argv) < 5: sys.exit(__doc__)
    what, variants, n = sys.argv[1], [v.split('=', 1) for v in sys.argv[2].split(',')], int(sys.argv[3])
    trees = sys.argv[4:]
    if what == 'daemon':
        cycles = int(trees.pop()) if len(trees) > 1 else 3
        fn = lambda b, t: mem.daemon(b, t, cycles)
    else:
        fn = {'load': load_once, 'session': mem.session, 'restore': restore_once}[what]
    for tree in map(os.path.abspath, trees):
        before = os.getloadavg()[0]
        got = {name: [] for name, _ in variants}
        for _ in range(n):
            for name, path in variants:
                got[name].append(fn(os.path.abspath(path), tree))
        out = {'tree': os.path.basename(tree), 'load_average': [round(before, 1), round(os.getloadavg()[0], 1)]}
        for name, rs in got.items():
            out[name] = {k: round(statistics.median(r[k] for r in rs), 3) for k in rs[0]}
            if what == 'daemon':
                out[name]['after_over_before'] = round(out[name]['after_last_close'] / out[name]['before_open'], 2)
            if what == 'session':
                out[name]['peak_over_steady'] = round(out[name]['peak'] / out[name]['steady'], 3)
                out[name]['steady_over_source'] = round(out[name]['steady'] / (mem.source_bytes(tree) / 2**20), 2)
        print(json.dumps(out), flush=True)


if __name__ == '__main__':
    main()
