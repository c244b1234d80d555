#!/usr/bin/env python3
"""Where a daemon's resident memory sits after its last project closed, seen from outside.

  mem81_after_close_breakdown.py BINARY TREE [CYCLES]

Starts `BINARY daemon` with a temporary home, runs CYCLES open / search_text /
close cycles of TREE, waits 12 s, and prints VmRSS before the first open and
after the last close, split by mapping (the program's own pages, anonymous
memory), then the allocator's own account through gdb's malloc_info: bytes in
use and the count of free chunks, each of which keeps the pages at its ends
resident. Removes TREE/.tessarin first. Needs gdb and ptrace rights.
"""
import os, re, sys, json, time, signal, shutil, tempfile, subprocess, http.client


def rss_by_mapping(pid):
    tot, cur = {}, None
    for line in open(f'/proc/{pid}/smaps'):
        m = re.match(r'^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(\S*)', line)
        if m:
            cur = (os.path.basename(m.group(2)) or '[anon]') + ' ' + m.group(1)
        elif line.startswith('Rss:'):
            tot[cur] = tot.get(cur, 0) + int(line.split()[1])
    return {k: round(v / 1024, 1) for k, v in sorted(tot.items(), key=lambda kv: -kv[1])[:6]}


def vmrss(pid):
    return next(int(l.split()[1]) for l in open(f'/proc/{pid}/status') if l.startswith('VmRSS')) / 1024


def main():
    if len(sys.argv) < 3: sys.exit(__doc__)
    binary, tree = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    cycles = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    home, tok = tempfile.mkdtemp(prefix='tessarin-mem81-'), 'bench-token'
    env = dict(os.environ, TESSARIN_HOME=home, HOME=home, TESSARIN_DAEMON_AUTH_TOKEN=tok, SPDLOG_LEVEL='error')
    p = subprocess.Popen([binary, 'daemon'], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        for _ in range(3000):
            try: port = int(open(os.path.join(home, 'daemon.linux.port')).read().strip()); break
            except Exception: time.sleep(0.01)
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=300)
        def req(method, path, body=None):
            h = {'Authorization': 'Bearer ' + tok, 'Content-Type': 'application/json'}
            conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
            r = conn.getresponse(); return r.read()
        req('GET', '/health'); time.sleep(1.0)
        print('before open', round(vmrss(p.pid), 1), 'MiB', rss_by_mapping(p.pid))
        for _ in range(cycles):
            sid = json.loads(req('POST', '/v1/sessions/open', {'project_root': tree, 'client_name': 'bench'}))['session_id']
            for _ in range(600):
                b = req('POST', f'/v1/sessions/{sid}/tools/search_text', {'query': 'function', 'max_results': 5}).lower()
                if b'loading' not in b and b'verifying' not in b: break
                time.sleep(0.1)
            req('DELETE', f'/v1/sessions/{sid}')
        time.sleep(12)
        print('after close', round(vmrss(p.pid), 1), 'MiB', rss_by_mapping(p.pid))
        out = os.path.join(home, 'malloc_info.xml')
        subprocess.run(['gdb', '-p', str(p.pid), '-batch', '-ex', f'call (int)malloc_info(0, (void*)fopen("{out}","w"))',
                        '-ex', 'call (int)fflush(0)'], capture_output=True)
        x = open(out).read() if os.path.exists(out) else ''
        used = chunks = 0
        for h in re.finditer(r'<heap nr="\d+">(.*?)</heap>', x, re.S):
            free = re.search(r'<total type="rest" count="(\d+)" size="(\d+)"', h.group(1))
            system = int(re.search(r'<system type="current" size="(\d+)"', h.group(1)).group(1))
            used += system - int(free.group(2)); chunks += int(free.group(1))
        print('allocator: in use', round(used / 2**20, 1), 'MiB; free chunks', chunks)
    finally:
        p.send_signal(signal.SIGTERM); p.wait(timeout=60); shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    main()
