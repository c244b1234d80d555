#!/usr/bin/env python3
"""Where a settled session's resident memory sits, arena by arena, from outside.

  steady81_arena_residency.py TREE BINARY [BINARY ...] [--wait SECONDS]

For each binary: a local session (TESSARIN_NO_DAEMON=1, a home of its own) on
TREE, cold (its .tessarin folder removed first); once the checkpoint of the
settled index is logged and SECONDS more have passed (4 by default), gdb
attaches and reads glibc's arenas (needs libc6-dbg): for each, the threads
that hold it, the bytes its heap keeps resident (/proc/PID/smaps) and the bytes
in use (malloc_stats). An arena resident well past its bytes in use holds free
space in pages the allocator never gave back: small blocks of a long-lived
structure spread among a pass's freed ones, or the free end of an arena whose
thread has ended. Also the executable's resident pages and the anonymous total.
"""
import os, re, shutil, subprocess, sys, tempfile, time

ARENAS = r'''python
import gdb
a = gdb.parse_and_eval("&main_arena")
x = a
while True:
    print("ARENA %d" % int(x))
    x = x["next"]
    if int(x) == int(a): break
end'''


def session(binary, tree, wait):
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    home = tempfile.mkdtemp(prefix='tessarin-arenas-')
    err_path = os.path.join(home, 'stderr')
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', HOME=home, TESSARIN_HOME=home, SPDLOG_LEVEL='info')
    with open(err_path, 'wb') as err:
        p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
    try:
        p.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
                      b'"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n')
        p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        p.stdin.flush()
        t0 = time.monotonic()
        while time.monotonic() - t0 < 300:
            if b'checkpoint of the settled index' in open(err_path, 'rb').read(): break
            time.sleep(0.05)
        time.sleep(wait)
        rss, kind, cur = {}, {}, None
        for line in open(f'/proc/{p.pid}/smaps'):
            m = re.match(r'^([0-9a-f]+)-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$', line)
            if m:
                cur = int(m.group(1), 16)
                kind[cur] = m.group(2)
            elif line.startswith('Rss:'):
                rss[cur] = int(line.split()[1]) * 1024
        before = len(open(err_path, 'rb').read())
        out = subprocess.run(['gdb', '-p', str(p.pid), '-batch', '-ex', 'set pagination off', '-ex',
                              'thread apply all p (void*)thread_arena', '-ex', 'call (void)malloc_stats()', '-ex', ARENAS],
                             capture_output=True, text=True).stdout
        time.sleep(0.3)
        stats = open(err_path, 'rb').read()[before:].decode(errors='replace')
    finally:
        p.stdin.close()
        p.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)
    holders, name = {}, None
    for line in out.splitlines():
        m = re.match(r'^Thread \d+ .*"(.*)"\):', line)
        if m:
            name = m.group(1)
            continue
        m = re.match(r'^\$\d+ = \(void \*\) (0x[0-9a-f]+)', line)
        if m and name:
            holders.setdefault(int(m.group(1), 16), []).append(name)
            name = None
    arenas = [int(l.split()[1]) for l in out.splitlines() if l.startswith('ARENA ')]
    in_use = [int(x) for x in re.findall(r'Arena \d+:\nsystem bytes\s+=\s+\d+\nin use bytes\s+=\s+(\d+)', stats)]
    heap = min((k for k in kind if kind[k] == '[heap]'), default=None)
    rows = []
    for i, (a, used) in enumerate(zip(arenas, in_use)):
        resident = rss.get(heap, 0) if i == 0 else rss.get(a & ~((1 << 26) - 1), 0)
        rows.append((a, resident, used, sorted(set(holders.get(a, [])))))
    exe = os.path.realpath(binary)
    return {'rss': sum(rss.values()), 'anon': sum(v for k, v in rss.items() if not kind[k]),
            'program': sum(v for k, v in rss.items() if kind[k] == exe), 'rows': rows}


def main():
    args = sys.argv[1:]
    wait = 4.0
    if '--wait' in args:
        i = args.index('--wait')
        wait = float(args[i + 1])
        del args[i:i + 2]
    if len(args) < 2: sys.exit(__doc__)
    tree, binaries = os.path.abspath(args[0]), args[1:]
    mib = lambda b: b / 2**20
    for b in binaries:
        r = session(os.path.abspath(b), tree, wait)
        rows = r['rows']
        resident, used = sum(x[1] for x in rows), sum(x[2] for x in rows)
        idle = [x for x in rows if not x[3] and x[1] > x[2] + (1 << 20)]
        print(f'== {b}\nRSS {mib(r["rss"]):.1f} MiB: anonymous {mib(r["anon"]):.1f}, the executable {mib(r["program"]):.1f}; '
              f'arenas resident {mib(resident):.1f}, in use {mib(used):.1f} ({len(rows)} arenas, {len(idle)} idle ones '
              f'holding {mib(sum(x[1] - x[2] for x in idle)):.1f} MiB free)')
        for a, res, u, who in sorted(rows, key=lambda x: x[2] - x[1])[:8]:
            if res - u < (256 << 10): continue
            print(f'  {a:#x} resident {mib(res):6.1f} in use {mib(u):6.1f} free {mib(res - u):5.1f}  {",".join(who) or "(no thread)"}')


if __name__ == '__main__':
    main()
