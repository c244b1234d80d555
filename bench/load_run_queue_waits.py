#!/usr/bin/env python3
"""Where the answering threads wait for a core while a load runs beside
them, from outside: for each binary, interleaved over ROUNDS runs, runs the
load-beside-calls bench (BM_CallsBesideALoad, TESSARIN_BENCH_ROUNDS loads a
run, TESSARIN_BENCH_TRACE for the loads' starts and lengths) under a
system-wide `perf record` of the scheduler's switches and wake-ups of every
thread named tessarin-*, and prints per run, for the daemon's answering
threads (blocking, serving, search) during the loads: their run-queue waits
(wake-up or preemption to switch-in), those over 1 ms, and those over 1 ms
spent behind one of the load's own threads (the rebuild pool), split by how
the thread became ready: handed its task by a serving loop, woken otherwise,
or preempted. The blocking thread that runs the load itself (the one the
rebuild pool wakes) is left out. Beside them, the bench's own figures (p99
during the load / idle, the load's length). Needs perf and the right to
trace (root).

usage: load_run_queue_waits.py BENCH TREE SMALL ROUNDS BINARY...
"""
import collections, os, re, shutil, subprocess, sys, tempfile, time

EVENTS = ['-e', 'sched:sched_switch', '--filter', 'prev_comm ~ "tessarin-*" || next_comm ~ "tessarin-*"',
          '-e', 'sched:sched_wakeup', '--filter', 'comm ~ "tessarin-*"', '-k', 'CLOCK_MONOTONIC']
ANSWERING = re.compile(r'tessarin-(blocki|serve|search)')
SWITCH = re.compile(r'^\s*\S.*?\s+(\d+)/(\d+)\s+([\d.]+):\s+sched:sched_switch: prev_comm=(.*?) prev_pid=(\d+) '
                    r'prev_prio=\d+ prev_state=(\S+) ==> next_comm=(.*?) next_pid=(\d+)')
WAKEUP = re.compile(r'^\s*(\S.*?)\s+(\d+)/(\d+)\s+([\d.]+):\s+sched:sched_wakeup: comm=(.*?) pid=(\d+)')

# The bench starts TESSARIN_BINARY, this wrapper, which notes the daemon's
# pid and then becomes the binary.
WRAPPER = '''#!/bin/sh
if [ "$1" = daemon ]; then echo $$ > "{out}/daemon.pid"; fi
exec "{binary}" "$@"
'''


def traced_run(bench, tree, small, binary, out):
    wrapper = os.path.join(out, 'wrap.sh')
    with open(wrapper, 'w') as f:
        f.write(WRAPPER.format(out=out, binary=binary))
    os.chmod(wrapper, 0o755)
    data = os.path.join(out, 'perf.data')
    perf = subprocess.Popen(['perf', 'record', '-a', *EVENTS, '-o', data], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    env = dict(os.environ, TESSARIN_BINARY=wrapper, TESSARIN_BENCH_TREE=tree, TESSARIN_BENCH_SMALL=small,
               TESSARIN_BENCH_TRACE='1', TESSARIN_BENCH_SCRATCH=out)
    env.setdefault('TESSARIN_BENCH_ROUNDS', '2')
    try:
        p = subprocess.run([bench, '--benchmark_filter=CallsBesideALoad'], env=env, capture_output=True, text=True,
                           timeout=900)
    finally:
        perf.send_signal(2)
        perf.wait()
    daemon = open(os.path.join(out, 'daemon.pid')).read().strip()
    script = subprocess.run(['perf', 'script', '-i', data, '-F', 'comm,pid,tid,time,event,trace', '--ns'],
                            capture_output=True, text=True, errors='replace').stdout
    return p.stdout, p.stderr, script, daemon


def analyse(stdout, stderr, script, daemon):
    loads = [(float(t), float(t) + float(ms) / 1000) for t, ms in
             re.findall(r'load started at ([\d.]+) s of the monotonic clock and took ([\d.]+) ms', stderr)]
    in_load = lambda t: any(a <= t < b for a, b in loads)
    lines = script.splitlines()
    # The daemon's threads and their names, from the events they ran.
    kind = {}
    for line in lines:
        m = SWITCH.match(line)
        if m and m.group(1) == daemon:
            kind[m.group(5)] = re.sub(r'-\d+$', '', m.group(4))
        m = WAKEUP.match(line)
        if m and m.group(2) == daemon:
            kind[m.group(3)] = re.sub(r'-\d+$', '', m.group(1))
    rebuild = {t for t, k in kind.items() if k.startswith('tessarin-rebuil')}
    woken_by_load = collections.Counter()
    for line in lines:
        m = WAKEUP.match(line)
        if m and m.group(3) in rebuild and m.group(6) in kind:
            woken_by_load[m.group(6)] += 1
    loaders = {t for t, n in woken_by_load.items() if n >= 20 and kind[t].startswith('tessarin-blocki')}
    ready = {}
    waits = collections.defaultdict(lambda: [0, 0, 0, 0.0])  # (kind, how) -> waits, > 1 ms, behind load, their ms
    for line in lines:
        m = SWITCH.match(line)
        if m:
            t, prev, state, nxt = float(m.group(3)), m.group(5), m.group(6), m.group(8)
            if prev in kind:
                if state.startswith('R'):
                    ready[prev] = (t, 'preempted')
                else:
                    ready.pop(prev, None)
            if nxt in ready and nxt in kind:
                t0, how = ready.pop(nxt)
                k = kind[nxt]
                if nxt in loaders or not ANSWERING.match(k) or not in_load(t0):
                    continue
                ms = (t - t0) * 1000
                w = waits[(k[9:], how)]
                w[0] += 1
                if ms > 1:
                    w[1] += 1
                    if prev in rebuild:
                        w[2] += 1
                        w[3] += ms
            continue
        m = WAKEUP.match(line)
        if m and m.group(6) in kind:
            waker, wakee = kind.get(m.group(3), ''), m.group(6)
            how = 'handed' if kind[wakee].startswith('tessarin-blocki') and waker.startswith('tessarin-serve') else 'woken'
            ready[wakee] = (float(m.group(4)), how)
    figures = dict(re.findall(r'(\w+)=([\d.]+k?)', stdout))
    num = lambda k: float(figures[k][:-1]) * 1000 if figures.get(k, '').endswith('k') else float(figures.get(k, 'nan'))
    total = lambda i: sum(w[i] for w in waits.values())
    return (f'loads {sum(b - a for a, b in loads) * 1000:.0f} ms (median {num("load_ms"):.0f}); answering waits '
            f'{total(0)}, > 1 ms {total(1)}, > 1 ms behind the load {total(2)} ({total(3):.0f} ms): ' +
            ', '.join(f'{k[0]}/{k[1]} {w[2]}' for k, w in sorted(waits.items()) if w[2]) +
            f'; p99 load/idle edit {num("other_edit_p99_ratio"):.2f} read {num("other_read_p99_ratio"):.2f} '
            f'own {num("own_read_p99_ratio"):.2f}')


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    bench, tree, small, rounds, binaries = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
    for r in range(rounds):
        for binary in binaries:
            out = tempfile.mkdtemp(prefix='tessarin-rq-waits-')
            try:
                load = open('/proc/loadavg').read().split()[0]
                print(f'{os.path.basename(binary)} run {r + 1} (load average {load}): ' +
                      analyse(*traced_run(bench, tree, small, binary, out)), flush=True)
            finally:
                shutil.rmtree(out, ignore_errors=True)


if __name__ == '__main__':
    main()
