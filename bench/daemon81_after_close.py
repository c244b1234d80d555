#!/usr/bin/env python3
"""A daemon's resident memory after its last project closed, beside the same before the first open, from outside.

  daemon81_after_close.py TREE ROUNDS CYCLES [--gap SECONDS] BINARY[@VAR=VALUE,...] ...

For each BINARY (optionally with extra environment, e.g. GLIBC_TUNABLES=...),
interleaved over ROUNDS rounds: starts `BINARY daemon` with a temporary home,
takes VmRSS 1 s after /health, then runs CYCLES open / search_text (until it
no longer says loading) / close cycles of TREE and takes VmRSS 12 s after the
last close. The first cycle is a cold load (TREE/.tessarin is removed first):
its wall (open to the first full answer) and the daemon's CPU-seconds over it
are given too. After the last close the resident memory is split by kind:
the executable's and libraries' pages, the allocator's thread arenas (64 MiB
aligned heaps), thread stacks (the mapping a thread's stack pointer is in,
read from /proc/PID/task/*/syscall, so run as root), and other anonymous
memory (the interned names' own pages among it). Medians per binary.
--gap waits that long after each close but the last, so that the next open
(a restore of the snapshot the first one wrote) finds the daemon with no
project: its wall is given as restore_wall_s.
"""
import os, re, sys, json, time, signal, shutil, tempfile, subprocess, http.client, statistics


def vmrss(pid):
    return next(int(l.split()[1]) for l in open(f'/proc/{pid}/status') if l.startswith('VmRSS')) / 1024


def cpu_seconds(pid):
    f = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK')


def by_kind(pid):
    sps = []
    for t in os.listdir(f'/proc/{pid}/task'):
        try:
            f = open(f'/proc/{pid}/task/{t}/syscall').read().split()
            if len(f) >= 8: sps.append(int(f[-2], 16))
        except Exception: pass
    kinds, cur = {}, None
    for line in open(f'/proc/{pid}/smaps'):
        m = re.match(r'^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(\S*)', line)
        if m:
            lo, hi, name = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
            if name and not name.startswith('['): cur = 'files'
            elif name == '[heap]': cur = 'main heap'
            elif any(lo <= sp < hi for sp in sps) or name == '[stack]': cur = 'thread stacks'
            elif lo % (64 << 20) == 0 and hi - lo <= (64 << 20): cur = 'thread arenas'
            else: cur = 'other anon'
        elif line.startswith('Rss:'):
            kinds[cur] = kinds.get(cur, 0) + int(line.split()[1]) / 1024
    return kinds


def run(binary, extra, tree, cycles, gap):
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    home, tok = tempfile.mkdtemp(prefix='tessarin-d81-'), 'bench-token'
    env = dict(os.environ, TESSARIN_HOME=home, HOME=home, TESSARIN_DAEMON_AUTH_TOKEN=tok, SPDLOG_LEVEL='error', **extra)
    p = subprocess.Popen([binary, 'daemon'], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    r = {}
    try:
        port = 0
        for _ in range(3000):
            try: port = int(open(os.path.join(home, 'daemon.linux.port')).read().strip()); break
            except Exception: time.sleep(0.01)

        def req(method, path, body=None):
            conn = http.client.HTTPConnection('127.0.0.1', port, timeout=300)
            h = {'Authorization': 'Bearer ' + tok, 'Content-Type': 'application/json'}
            conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
            return conn.getresponse().read()
        req('GET', '/health'); time.sleep(1.0)
        r['before_open'] = vmrss(p.pid)
        for c in range(cycles):
            t0, c0 = time.monotonic(), cpu_seconds(p.pid)
            sid = json.loads(req('POST', '/v1/sessions/open', {'project_root': tree, 'client_name': 'bench'}))['session_id']
            for _ in range(15000):
                b = req('POST', f'/v1/sessions/{sid}/tools/search_text', {'query': 'function', 'max_results': 5}).lower()
                if b'loading' not in b and b'verifying' not in b: break
                time.sleep(0.02)
            if c == 0: r['cold_wall_s'], r['cold_cpu_s'] = time.monotonic() - t0, cpu_seconds(p.pid) - c0
            if c == 1: r['restore_wall_s'] = time.monotonic() - t0
            req('DELETE', f'/v1/sessions/{sid}')
            if c + 1 < cycles: time.sleep(gap)
        time.sleep(12)
        r['after_last_close'] = vmrss(p.pid)
        r['after_over_before'] = r['after_last_close'] / r['before_open']
        for k, v in by_kind(p.pid).items(): r['after: ' + k] = v
    finally:
        p.send_signal(signal.SIGTERM); p.wait(timeout=60); shutil.rmtree(home, ignore_errors=True)
    return r


def main():
    if len(sys.argv) < 5: sys.exit(__doc__)
    tree, rounds, cycles = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    args, gap = sys.argv[4:], 0.0
    if args[:1] == ['--gap']: gap, args = float(args[1]), args[2:]
    configs = []
    for a in args:
        b, _, e = a.partition('@')
        configs.append((a, os.path.abspath(b), dict(x.split('=', 1) for x in e.split(',') if x)))
    got = {a: [] for a, _, _ in configs}
    for _ in range(rounds):
        for a, b, e in configs:
            got[a].append(run(b, e, tree, cycles, gap))
            print(a, {k: round(v, 3) for k, v in got[a][-1].items()}, file=sys.stderr, flush=True)
    out = {}
    for a, rs in got.items():
        keys = sorted({k for r in rs for k in r})
        out[a] = {k: round(statistics.median(r.get(k, 0) for r in rs), 3) for k in keys}
    print(json.dumps(out, indent=1))


if __name__ == '__main__':
    main()
