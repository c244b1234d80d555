#!/usr/bin/env python3
"""Memory of the history pass and of a closed project, measured from outside.

Two rounds of the built server, each figure beside its comparison from the
same run (old and new binaries interleaved, medians of the rounds), VmRSS
of /proc/<pid>/status sampled every 20 ms:

  memory_history_daemon.py history TREE            gives a copy of a tree a real-looking history
                                                   (git fast-import; see make_history below)
  memory_history_daemon.py session TREE OLD NEW [ROUNDS]
      a local session (TESSARIN_NO_DAEMON=1) on TREE: the peak over the whole
      session, the RSS over the history pass, and the steady RSS once the
      pass and the first checkpoint are done; with the indexed source bytes.
  memory_history_daemon.py daemon TREE OLD NEW [ROUNDS] [CYCLES]
      `tessarin daemon`: its RSS before the first open and after the last
      of CYCLES open / search_text / close cycles (settled, 12 s after).

TREE is changed: its .tessarin folder is removed before each session.
"""
import os, re, sys, json, time, shutil, signal, random, tempfile, threading, subprocess, http.client, statistics

# ---------------------------------------------------------------- history
def make_history(root, n_commits=600, days_in_window=85, out=None):
    """Gives a copy of a source tree a real-looking git history through git fast-import.

The final commit is the tree as it is. Earlier versions of a file lack the
line ranges its later commits add back, so every diff is a real hunk of the
file's own text. Commits touch clustered sets of files (one package, its tests,
sometimes a build file), sized as small-commit-heavy projects are; a few large
refactors; a few merge commits of short branches; a dozen authors with module
affinity; dates spread over the last `days` days, the root older.
    Writes the fast-import stream to `out`."""

    rng = random.Random(81)
    TEXT = ('.java', '.xml', '.groovy', '.kt', '.adoc', '.gradle', '.properties', '.xsd', '.sql', '.aj', '.txt', '.md',
            '.py', '.c', '.h', '.cc', '.cpp', '.hpp', '.rs', '.go', '.js', '.ts', '.toml', '.json', '.yaml', '.yml')

    files = []
    for d, dirs, fs in os.walk(root):
        dirs[:] = [x for x in dirs if x != '.git']
        for f in fs:
            p = os.path.relpath(os.path.join(d, f), root)
            files.append(p)
    files.sort()
    text_files = [f for f in files if f.endswith(TEXT)]
    by_dir = {}
    for f in text_files:
        by_dir.setdefault(os.path.dirname(f), []).append(f)
    dirs = sorted(by_dir)
    modules = sorted({f.split('/')[0] for f in text_files})
    authors = [("Juergen Hoeller", "jhoeller@example.org"), ("Sam Brannen", "sbrannen@example.org"),
               ("Stephane Nicoll", "snicoll@example.org"), ("Rossen Stoyanchev", "rstoyanchev@example.org"),
               ("Brian Clozel", "bclozel@example.org"), ("Sebastien Deleuze", "sdeleuze@example.org"),
               ("Arjen Poutsma", "apoutsma@example.org"), ("Phillip Webb", "pwebb@example.org"),
               ("Chris Beams", "cbeams@example.org"), ("Mark Fisher", "mfisher@example.org"),
               ("Oliver Gierke", "ogierke@example.org"), ("Keith Donald", "kdonald@example.org"),
               ("Costin Leau", "cleau@example.org"), ("Dave Syer", "dsyer@example.org")]
    weights = [30, 18, 14, 12, 8, 7, 5, 4, 3, 2, 2, 1, 1, 1]
    affinity = {m: rng.choices(range(len(authors)), weights)[0] for m in modules}

    def commit_size():
        r = rng.random()
        if r < 0.58: return rng.randint(1, 3)
        if r < 0.84: return rng.randint(4, 10)
        if r < 0.95: return rng.randint(11, 40)
        if r < 0.99: return rng.randint(41, 150)
        return rng.randint(151, 500)

    def pick_files(n):
        d = rng.choice(dirs)
        mod = d.split('/')[0]
        chosen = list(by_dir[d])
        rng.shuffle(chosen)
        chosen = chosen[:n]
        # Tests beside main sources, neighbouring packages for bigger changes.
        for _ in range(200):
            if len(chosen) >= n: break
            if '/src/main/' in d and rng.random() < 0.5:
                extra = by_dir.get(d.replace('/src/main/', '/src/test/'), [])
            else:
                near = [x for x in dirs if x.startswith(mod + '/')] if rng.random() < 0.8 else []
                extra = by_dir[rng.choice(near or dirs)]
            extra = [x for x in extra if x not in chosen]
            rng.shuffle(extra)
            chosen += extra[: n - len(chosen)]
        if rng.random() < 0.07:
            g = mod + '/' + mod + '.gradle'
            if g in by_dir.get(mod, []) and g not in chosen: chosen.append(g)
        return chosen, mod or os.path.basename(root)

    # Plan the commits: which files each touches.
    plan = []
    for i in range(n_commits):
        fs, mod = pick_files(commit_size())
        plan.append((fs, mod))
    touches = {}
    for i, (fs, _) in enumerate(plan):
        for f in fs: touches.setdefault(f, []).append(i)
    content = {}
    def read(f):
        with open(os.path.join(root, f), 'rb') as h: return h.read()
    # Each touch restores one line range of the final text.
    ranges = {}
    for f, ts in touches.items():
        lines = read(f).split(b'\n')
        n = len(lines)
        rs = []
        for _ in ts:
            if n < 4: rs.append((0, 0)); continue
            ln = min(rng.randint(1, 25), max(1, n // (2 * len(ts) + 1)))
            start = rng.randint(0, max(0, n - ln))
            rs.append((start, start + ln))
        ranges[f] = rs
    added_later = {f for f in touches if rng.random() < 0.03}

    def version(f, stage):
        """The file before touch number `stage` (0-based) applied; stage == len: final."""
        lines = read(f).split(b'\n')
        drop = set()
        for a, b in ranges[f][stage:]:
            drop.update(range(a, b))
        return b'\n'.join(l for i, l in enumerate(lines) if i not in drop)

    verbs = ["Polish", "Fix", "Improve", "Refine", "Consistent", "Avoid", "Support", "Upgrade", "Revise", "Document"]
    nouns = ["null handling", "javadoc", "exception message", "type resolution", "bean lookup", "caching",
             "thread safety", "generic signatures", "test coverage", "configuration", "deprecation notes"]

    now = int(time.time())
    window_start = now - days_in_window * 86400
    root_time = now - 400 * 86400
    mark = [0]
    def nm():
        mark[0] += 1; return mark[0]
    def blob(data):
        m = nm()
        out.write(b'blob\nmark :%d\ndata %d\n' % (m, len(data)) + data + b'\n')
        return m
    def commit(ref, when, author, msg, changes, parents):
        m = nm()
        name, mail = author
        msgb = msg.encode()
        out.write(b'commit %s\nmark :%d\n' % (ref.encode(), m))
        out.write(b'author %s <%s> %d +0100\n' % (name.encode(), mail.encode(), when))
        out.write(b'committer %s <%s> %d +0100\n' % (name.encode(), mail.encode(), when))
        out.write(b'data %d\n' % len(msgb) + msgb + b'\n')
        if parents:
            out.write(b'from :%d\n' % parents[0])
            for p in parents[1:]: out.write(b'merge :%d\n' % p)
        for mode, bm, path in changes:
            out.write(b'M %s :%d %s\n' % (mode, bm, path.encode()))
        out.write(b'\n')
        return m

    # Root: every file not added later, at its earliest version.
    changes = []
    for f in files:
        if f in added_later: continue
        data = version(f, 0) if f in touches else read(f)
        mode = b'100755' if os.access(os.path.join(root, f), os.X_OK) else b'100644'
        changes.append((mode, blob(data), f))
    head = commit('refs/heads/main', root_time, authors[0], "Initial import\n", changes, [])
    # A few older commits outside the window would add nothing measurable; all planned ones land inside it.
    stage = {f: 0 for f in touches}
    branch_tip = None
    t = window_start
    step = (now - 3600 - window_start) // max(1, n_commits)
    for i, (fs, mod) in enumerate(plan):
        t += rng.randint(max(1, step // 3), step * 5 // 3)
        t = min(t, now - 60)
        a = authors[affinity.get(mod, 0)] if rng.random() < 0.6 else authors[rng.choices(range(len(authors)), weights)[0]]
        ch = []
        for f in fs:
            stage[f] += 1
            ch.append((b'100644', blob(version(f, stage[f])), f))
        msg = f"{rng.choice(verbs)} {rng.choice(nouns)} in {mod}\n\nIssue: SPR-{10000 + i}\n"
        # Every ~25th change goes through a short branch and a merge commit.
        if rng.random() < 0.04:
            side = commit('refs/heads/topic', t - 600, a, msg, ch, [head])
            head = commit('refs/heads/main', t, authors[0], f"Merge branch 'topic-{i}'\n", ch, [head, side])
        else:
            head = commit('refs/heads/main', t, a, msg, ch, [head])


def history(tree):
    subprocess.run(['git', 'init', '-q', '-b', 'main', tree], check=True)
    p = subprocess.Popen(['git', '-C', tree, 'fast-import', '--quiet'], stdin=subprocess.PIPE)
    make_history(tree, out=p.stdin)
    p.stdin.close()
    if p.wait() != 0: sys.exit('fast-import failed')
    subprocess.run(['git', '-C', tree, 'branch', '-q', '-D', 'topic'], check=False)
    subprocess.run(['git', '-C', tree, 'reset', '-q', '--hard', 'main'], check=True)


def status_kib(pid, field):
    with open(f'/proc/{pid}/status') as f:
        for l in f:
            if l.startswith(field): return int(l.split()[1])
    return 0


def sampler(pid, samples, stop):
    t0 = time.monotonic()
    while not stop.is_set():
        try: samples.append((time.monotonic() - t0, status_kib(pid, 'VmRSS:') / 1024))
        except Exception: return
        time.sleep(0.02)


# ---------------------------------------------------------------- session
def session(binary, tree, tail=6.0):
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    home = tempfile.mkdtemp(prefix='tessarin-mem-')
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', HOME=home, TESSARIN_HOME=home, SPDLOG_LEVEL='info')
    t0 = time.monotonic()
    p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    events = {}
    def err():
        for line in p.stderr:
            s = line.decode(errors='replace')
            for key, name in (('cold-start indexing complete', 'loaded'), ('git temporal index computed', 'history'),
                              ('checkpoint of the settled index', 'checkpoint')):
                if key in s and name not in events: events[name] = time.monotonic() - t0
    threading.Thread(target=err, daemon=True).start()
    p.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n')
    p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'); p.stdin.flush()
    samples, stop = [], threading.Event()
    threading.Thread(target=sampler, args=(p.pid, samples, stop), daemon=True).start()
    while time.monotonic() - t0 < 300:
        if 'history' in events and 'checkpoint' in events and time.monotonic() - t0 > max(events.values()) + tail: break
        time.sleep(0.05)
    stop.set(); p.stdin.close(); p.wait(timeout=60); shutil.rmtree(home, ignore_errors=True)
    at = lambda a, b: [r for t, r in samples if a <= t <= b]
    pass_rss = at(events.get('loaded', 0), events.get('history', 0) + 0.05)
    steady = at(max(events.values()) + tail - 1.5, 1e9)
    return {'peak': max(r for _, r in samples), 'pass_peak': max(pass_rss) if pass_rss else 0,
            'before_pass': at(0, events.get('loaded', 0))[-1] if at(0, events.get('loaded', 0)) else 0,
            'steady': statistics.median(steady) if steady else 0,
            'pass_s': events.get('history', 0) - events.get('loaded', 0)}


# The extensions the server reads as one of its languages.
LANGUAGE_EXTENSIONS = re.compile(rb'\.(rs|py|js|jsx|ts|tsx|go|java|c|h|cc|hh|cpp|cxx|hpp|hxx|cs|rb|php|swift|kt|kts|dart|pl|pm|'
                                 rb'ex|exs|json|toml|yaml|yml|md|env|html|css|scss)$')


def source_bytes(tree):
    """The bytes of the files a load indexes, as near as the outside can tell: git's tracked files in its languages."""
    files = subprocess.run(['git', '-C', tree, 'ls-files', '-z'], capture_output=True).stdout.split(b'\0')
    total = 0
    for f in files:
        path = os.path.join(tree, f.decode(errors='replace'))
        if f and LANGUAGE_EXTENSIONS.search(f) and os.path.isfile(path): total += os.path.getsize(path)
    return total


# ---------------------------------------------------------------- daemon
def daemon(binary, tree, cycles=3, wait=12.0):
    home = tempfile.mkdtemp(prefix='tessarin-memd-')
    tok = 'bench-token'
    env = dict(os.environ, TESSARIN_HOME=home, HOME=home, TESSARIN_DAEMON_AUTH_TOKEN=tok, SPDLOG_LEVEL='error')
    p = subprocess.Popen([binary, 'daemon'], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = 0
    for _ in range(3000):
        try: port = int(open(os.path.join(home, 'daemon.linux.port')).read().strip()); break
        except Exception: time.sleep(0.01)
    samples, stop = [], threading.Event()
    threading.Thread(target=sampler, args=(p.pid, samples, stop), daemon=True).start()
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=300)
    def req(m, path, body=None):
        h = {'Authorization': 'Bearer ' + tok}
        if body is not None: h['Content-Type'] = 'application/json'
        conn.request(m, path, body=json.dumps(body) if body is not None else None, headers=h)
        r = conn.getresponse(); return r.status, r.read()
    req('GET', '/health'); time.sleep(1.0)
    before = status_kib(p.pid, 'VmRSS:') / 1024
    for _ in range(cycles):
        _, body = req('POST', '/v1/sessions/open', {'project_root': tree, 'client_name': 'bench'})
        sid = json.loads(body)['session_id']
        for _ in range(600):
            _, b = req('POST', f'/v1/sessions/{sid}/tools/search_text', {'query': 'function', 'max_results': 5})
            if b'loading' not in b.lower(): break
            time.sleep(0.1)
        req('DELETE', f'/v1/sessions/{sid}')
    closed = len(samples)
    time.sleep(wait)
    tail = [r for _, r in samples[closed:]][-50:]
    peak = max(r for _, r in samples)
    stop.set(); p.send_signal(signal.SIGTERM); p.wait(timeout=60); shutil.rmtree(home, ignore_errors=True)
    return {'before_open': before, 'peak': peak, 'after_last_close': statistics.median(tail)}


def rounds(fn, old, new, n):
    got = {'old': [], 'new': []}
    for _ in range(n):
        for name, b in (('old', old), ('new', new)):
            got[name].append(fn(b))
    med = lambda rs, k: round(statistics.median(r[k] for r in rs), 2)
    return {name: {k: med(rs, k) for k in rs[0]} for name, rs in got.items()}


def main():
    if len(sys.argv) < 3: sys.exit(__doc__)
    what, tree = sys.argv[1], os.path.abspath(sys.argv[2])
    if what == 'history': return history(tree)
    old, new = sys.argv[3], sys.argv[4]
    n = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    if what == 'session':
        res = rounds(lambda b: session(b, tree), old, new, n)
        src = source_bytes(tree) / 2**20
        for v in res.values():
            v['peak_over_steady'] = round(v['peak'] / v['steady'], 3)
            v['pass_peak_over_steady'] = round(v['pass_peak'] / v['steady'], 3)
            v['steady_over_source'] = round(v['steady'] / src, 2)
        res['source_mib'] = round(src, 1)
    elif what == 'daemon':
        cycles = int(sys.argv[6]) if len(sys.argv) > 6 else 3
        res = rounds(lambda b: daemon(b, tree, cycles), old, new, n)
        for v in res.values(): v['after_over_before'] = round(v['after_last_close'] / v['before_open'], 2)
    else:
        sys.exit(__doc__)
    print(json.dumps(res, indent=1))


if __name__ == '__main__':
    main()
