#!/usr/bin/env python3
"""What a load beside serving costs the answering threads in the memory-map
lock, from outside: for each binary, interleaved over ROUNDS runs, runs the
load-beside-calls bench (BM_CallsBesideALoad, TESSARIN_BENCH_ROUNDS loads a
run) with its daemon traced by `perf record` (sched_switch with stacks,
sched_wakeup, and the mprotect / mmap / munmap calls), and prints per load:
the memory-map calls by thread kind, and the answering threads' (blocking,
serving, search) sleeps in the memory-map lock (switch-out in D state with
the lock in its kernel stack, to the wake-up): count, total, longest. Needs
perf and the right to trace (root). The loads start where the bench's trace
says (TESSARIN_BENCH_TRACE), each as long as the bench's median load.

usage: load_mm_lock_waits.py BENCH TREE SMALL ROUNDS BINARY...
"""
import collections, glob, os, re, shutil, subprocess, sys, tempfile

EVENTS = ['-e', 'sched:sched_switch', '-e', 'sched:sched_wakeup', '-e', 'syscalls:sys_enter_mprotect',
          '-e', 'syscalls:sys_enter_mmap', '-e', 'syscalls:sys_enter_munmap', '-g', '-k', 'CLOCK_MONOTONIC']
ANSWERING = ('tessarin-blocki', 'tessarin-serve', 'tessarin-search')
LOCK_FRAMES = ('lock_mm_and_find_vma', 'do_mprotect_pkey', 'vm_mmap_pgoff', '__vm_munmap', 'madvise_lock',
               'down_write_killable', 'down_read_killable', 'rwsem_down', '__vma_start_write')
SWITCH = re.compile(r'^\S.*?\s+(\d+)\s+([\d.]+):\s+sched:sched_switch: prev_comm=(.*?) prev_pid=(\d+) '
                    r'prev_prio=\d+ prev_state=(\S+) ==>')
WAKEUP = re.compile(r'^\S.*?\s+(\d+)\s+([\d.]+):\s+sched:sched_wakeup: comm=(.*?) pid=(\d+)')
CALL = re.compile(r'^\S.*?\s+(\d+)\s+([\d.]+):\s+syscalls:sys_enter_(\w+)')


# A daemon traced from its exec: the bench starts TESSARIN_BINARY, this
# wrapper, which starts perf on its own pid and then becomes the binary.
WRAPPER = '''#!/bin/sh
if [ "$1" = daemon ]; then
  perf record {events} -p $$ -o "{out}/perf.$$.data" > /dev/null 2>&1 &
  sleep 0.3
fi
exec "{binary}" "$@"
'''


def traced_run(bench, tree, small, binary, out):
    wrapper = os.path.join(out, 'wrap.sh')
    with open(wrapper, 'w') as f:
        f.write(WRAPPER.format(events=' '.join(EVENTS), out=out, binary=binary))
    os.chmod(wrapper, 0o755)
    env = dict(os.environ, TESSARIN_BINARY=wrapper, TESSARIN_BENCH_TREE=tree, TESSARIN_BENCH_SMALL=small,
               TESSARIN_BENCH_TRACE='1', TESSARIN_BENCH_SCRATCH=out)
    env.setdefault('TESSARIN_BENCH_ROUNDS', '3')
    p = subprocess.run([bench, '--benchmark_filter=CallsBesideALoad'], env=env, capture_output=True, text=True,
                       timeout=600)
    data = glob.glob(os.path.join(out, 'perf.*.data'))
    if not data:
        raise RuntimeError('no trace of the daemon: ' + p.stderr[-500:])
    script = subprocess.run(['perf', 'script', '-i', data[0], '-F', 'comm,tid,time,event,trace,ip,sym', '--ns'],
                            capture_output=True, text=True, errors='replace').stdout
    return p.stdout, p.stderr, script


def analyse(stdout, stderr, script):
    starts = [float(x) for x in re.findall(r'load started at ([\d.]+)', stderr)]
    m = re.search(r' load_ms=([\d.]+)(k?)', stdout)
    length = float(m.group(1)) * (1 if m.group(2) else 0.001) if m else 1.5
    names, calls, pending, waits = {}, [], {}, []
    event, stack = None, []

    def close():
        if event is None:
            return
        if event[0] == 'switch':
            _, t, tid, comm, state = event
            names[tid] = comm
            frames = [f.split(None, 1)[-1] for f in stack[:12]]
            if state.startswith('D') and comm.startswith(ANSWERING) and any(
                    any(k in f for k in LOCK_FRAMES) for f in frames):
                pending[tid] = t
            else:
                pending.pop(tid, None)
        elif event[0] == 'wakeup' and event[2] in pending:
            waits.append((pending.pop(event[2]), event[1]))
    for line in script.splitlines():
        if line.startswith(('\t', ' ')):
            if line.strip():
                stack.append(line.strip())
            continue
        if not line.strip():
            continue
        close()
        event, stack = None, []
        if m := SWITCH.match(line):
            event = ('switch', float(m.group(2)), int(m.group(4)), m.group(3), m.group(5))
        elif m := WAKEUP.match(line):
            event = ('wakeup', float(m.group(2)), int(m.group(4)))
        elif m := CALL.match(line):
            calls.append((int(m.group(1)), float(m.group(2)), m.group(3)))
    close()
    rows = []
    for s in starts:
        inside = lambda t: s <= t < s + length
        kinds = collections.Counter((names.get(tid, '?')[:15].rstrip('-0123456789'), c) for tid, t, c in calls
                                    if inside(t))
        w = [end - start for start, end in waits if inside(start)]
        longest = max(((end - start, start - s) for start, end in waits if inside(start)), default=(0, 0))
        rows.append((kinds, w, longest[1]))
    return length, rows


def main(args):
    bench, tree, small, rounds, binaries = args[0], args[1], args[2], int(args[3]), args[4:]
    for r in range(rounds):
        for b in binaries:
            out = tempfile.mkdtemp(prefix='load-mm-lock-')
            try:
                load = open('/proc/loadavg').read().split()[:3]
                length, rows = analyse(*traced_run(bench, tree, small, os.path.abspath(b), out))
            finally:
                shutil.rmtree(out, ignore_errors=True)
            print(f'run {r + 1} {os.path.basename(b)} (load average {" ".join(load)}, loads of {length:.2f} s):')
            for i, (kinds, w, at) in enumerate(rows):
                top = ', '.join(f'{k} {c} {n}' for (k, c), n in kinds.most_common(4))
                print(f'  load {i}: answering threads in the map lock n={len(w)} total={sum(w) * 1000:.1f} ms '
                      f'max={max(w or [0]) * 1000:.1f} ms (at {at * 1000:.0f} ms); calls: {top}')


if __name__ == '__main__':
    main(sys.argv[1:])
