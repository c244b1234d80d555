#!/usr/bin/env python3
"""Where a cold load's pool threads wait, by the code that made them wait,
from outside: each binary loads the tree cold under `perf record -e
sched:sched_switch` with its call stacks (the recording ends when the load
logs its CPU split), and each time a pool thread leaves the CPU asleep (S: a
lock, a condition, a futex) or in the kernel (D: the memory-map lock, a
read) the time until it runs again is put on the first frames of our code
on its stack. The tree must be a scratch copy (its snapshot is removed).
Rounds are interleaved across binaries; thread-ms are summed over rounds.

usage: wall81c_off_cpu.py [--cpus LIST] BINARY[,BINARY...] ROUNDS TREE [TOP]
"""
import collections, os, re, shutil, subprocess, sys, tempfile

import xref81_session

SWITCH = re.compile(r'prev_comm=(.*?) prev_pid=(\d+) .*prev_state=(\S+) ==> next_comm=.*? next_pid=(\d+)')
# Frames of the kernel, libc's waits and the lock calls: the wait itself,
# not who waited.
WAITING = ('__schedule', 'schedule', 'futex', '__futex', 'do_futex', '__x64', 'do_syscall', 'entry_SYSCALL',
           '[unknown]', '__lll', 'lll_', 'pthread_mutex_lock', '___pthread', '__pthread', 'std::condition', '__GI',
           'do_futex_wait', '__new_sem', 'rwsem', 'down_', 'io_schedule', 'bit_wait', '__wait_on', 'folio_wait',
           'exc_page', 'asm_exc', 'handle_mm', 'do_user_addr', 'lock_mm', '__handle', 'lock_vma')


def switches(data):
    """(time, thread, its comm, state, next thread, stack) per switch."""
    out = subprocess.run(['perf', 'script', '--no-inline', '-i', data, '-F', 'tid,time,trace,ip,sym'], capture_output=True,
                         text=True).stdout
    events, cur = [], None
    for line in out.splitlines():
        m = SWITCH.search(line)
        if m:
            cur = (float(line.split()[1].rstrip(':')), int(m.group(2)), m.group(1), m.group(3)[0], int(m.group(4)), [])
            events.append(cur)
        elif line.strip() and cur is not None:
            parts = line.split(None, 1)
            cur[5].append((parts[1] if len(parts) > 1 else parts[0]).split('+')[0].strip())
    return events


def waits(events, into):
    """Adds each pool thread's time off the CPU (S or D) to `into`, keyed by
    state and its first three frames of our code."""
    left = {}
    for t, prev, comm, state, nxt, stack in events:
        if nxt in left:
            t0, s_comm, s_state, s_stack = left.pop(nxt)
            if s_comm.startswith('tessarin-index') and s_state in 'SD':
                frames = [f for f in s_stack if not f.startswith(WAITING)]
                into[(s_state, ' <- '.join(frames[:3])[:200])] += (t - t0) * 1000
        left[prev] = (t, comm, state, stack)


def main():
    args = sys.argv[1:]
    cpus, binaries, rounds, rest = xref81_session.bench_args(args)
    tree, top = rest[0], int(rest[1]) if len(rest) > 1 else 12
    scratch = tempfile.mkdtemp(prefix='wall81c-perf-')
    found = {b: collections.Counter() for b in binaries}
    for _ in range(rounds):
        for b in binaries:
            data, _ = xref81_session.recorded_load(b, tree, scratch, ['-e', 'sched:sched_switch', '--call-graph',
                                                                      'dwarf,8192'], 'off.data')
            waits(switches(data), found[b])
            os.unlink(data)
    shutil.rmtree(scratch, ignore_errors=True)
    print(f'{os.path.basename(tree.rstrip("/"))}' + (f' on cpus {cpus}' if cpus else '') +
          f' (load average {os.getloadavg()[0]:.1f}), pool thread-ms off the CPU over {rounds} rounds:')
    for b in binaries:
        total = collections.Counter()
        for (state, _), ms in found[b].items():
            total[state] += ms
        print(f'  {os.path.basename(b)}: asleep {total["S"]:.0f}, in the kernel {total["D"]:.0f}')
        for (state, where), ms in found[b].most_common(top):
            print(f'    {ms:8.1f}  {state}  {where}')


main()
