#!/usr/bin/env python3
"""Where the indexing pool's threads stand during a cold load, step by step,
from outside: the server runs under `perf sched record` (clock: monotonic)
in the tree (no daemon, a fresh home, the snapshot removed: the tree must be
a scratch copy), and each step of the load (the server's "load steps" line,
laid from the "build_reload_data starting" line on) is given the pool
threads' time in each state, in thread-milliseconds:

  run      on a CPU;
  idle     asleep: waiting for work, a lock or a hand-off of ours (the pool's
           threads stand idle because the load gives them nothing to do);
  kernel   in uninterruptible sleep (the memory-map lock, reads);
  queued   ready but off a CPU (woken and waiting, or preempted): the
           machine's other load, not the load's own shape.

`idle` is what scheduling the load better can win: it depends little on the
machine's other load, where the wall depends on it a lot. Rounds are
interleaved across binaries; medians per step. With --cpus LIST (as
`taskset -c` takes it) the server runs on those CPUs.

usage: wall81b_pool_idle.py [--cpus LIST] BINARY[,BINARY...] ROUNDS TREE...
"""
import collections, os, re, shutil, statistics, subprocess, sys, tempfile, time

import xref81_session


STEPS = re.compile(r'load steps \(wall/CPU ms\): (.*)')
START = re.compile(r'build_reload_data starting')
LINE = re.compile(r'^\s*([\d.]+)\s+\[(\d+)\]\s+(.*?)\[(\d+)/(\d+)\]\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\S+)')
STATES = ['run', 'idle', 'kernel', 'queued']


def record_once(binary, tree, data):
    """The server under perf sched; its pid, the monotonic time of the build's
    start line and the steps (name, wall ms) of its steps line."""
    home = tempfile.mkdtemp(prefix='wall81b-home-')
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', TESSARIN_HOME=home, SPDLOG_LEVEL='info')
    p = subprocess.Popen(['perf', 'sched', 'record', '-k', 'CLOCK_MONOTONIC', '-o', data, '--', binary], cwd=tree,
                         env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    p.home = home
    xref81_session.send(p, xref81_session.INITIALIZE)
    server = xref81_session.child_of(p.pid)
    start, steps = None, None
    for line in p.stderr:
        if start is None and START.search(line):
            start = time.clock_gettime(time.CLOCK_MONOTONIC)
        m = STEPS.search(line)
        if m:
            steps = [(k, float(v.split('/')[0])) for k, v in (part.rsplit(' ', 1) for part in m.group(1).split(', '))]
            break
    xref81_session.stop(p, tree)
    if start is None or steps is None:
        raise RuntimeError(f'no load steps from {tree}')
    return server, start, steps


def states_of(data, pid):
    """Per pool thread, its intervals (begin, end, state) in seconds."""
    out = subprocess.run(['perf', 'sched', 'timehist', '-i', data, '--state'], capture_output=True, text=True).stdout
    prev, spans = {}, collections.defaultdict(list)
    for line in out.splitlines():
        m = LINE.match(line)
        if not m or int(m.group(5)) != pid:
            continue
        t, name, tid = float(m.group(1)), m.group(3), m.group(4)
        wait, delay, run = (float(m.group(i)) / 1000 for i in (6, 7, 8))
        before = prev.get(tid)
        prev[tid] = m.group(9)
        if not name.startswith('tessarin-index'):
            continue
        spans[tid].append((t - run, t, 'run'))
        if delay:
            spans[tid].append((t - run - delay, t - run, 'queued'))
        if wait:
            # Off the CPU before its wake-up, in the state it left in.
            state = {'S': 'idle', 'D': 'kernel', 'R': 'queued'}.get(before, 'idle')
            spans[tid].append((t - run - delay - wait, t - run - delay, state))
    return spans


def split(spans, start, steps):
    """Thread-ms in each state for each step."""
    bounds, at = [], start
    for name, wall in steps:
        bounds.append((name, at, at + wall / 1000))
        at += wall / 1000
    out = {name: collections.Counter() for name, _ in steps}
    for intervals in spans.values():
        for b, e, state in intervals:
            for name, lo, hi in bounds:
                if e > lo and b < hi:
                    out[name][state] += (min(e, hi) - max(b, lo)) * 1000
    return out


def main():
    args = sys.argv[1:]
    cpus, binaries, rounds, trees = xref81_session.bench_args(args)
    med = statistics.median
    scratch = tempfile.mkdtemp(prefix='wall81b-perf-')
    for tree in trees:
        runs = {b: [] for b in binaries}
        for _ in range(rounds):
            for b in binaries:
                data = os.path.join(scratch, 'sched.data')
                pid, start, steps = record_once(b, tree, data)
                runs[b].append((steps, split(states_of(data, pid), start, steps)))
                os.unlink(data)
        print(f'{os.path.basename(tree.rstrip("/"))}' + (f' on cpus {cpus}' if cpus else '') +
              f' (load average {os.getloadavg()[0]:.1f}), medians of {rounds}, pool thread-ms by state:')
        for b in binaries:
            print(f'  {os.path.basename(b)}')
            names = [n for n, _ in runs[b][0][0]]
            total = collections.Counter()
            for name in names:
                wall = med(dict(r[0])[name] for r in runs[b])
                cells = {s: med(r[1][name][s] for r in runs[b]) for s in STATES}
                total.update(cells)
                total['wall'] += wall
                print(f'    {name:13s} wall {wall:7.1f} ms  ' + '  '.join(f'{s} {cells[s]:8.1f}' for s in STATES))
            print(f'    {"all":13s} wall {total["wall"]:7.1f} ms  ' + '  '.join(f'{s} {total[s]:8.1f}' for s in STATES))
        sys.stdout.flush()
    os.rmdir(scratch)


main()
