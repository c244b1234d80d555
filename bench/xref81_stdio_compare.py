#!/usr/bin/env python3
"""Answers of two builds over stdio, byte for byte, on real trees.

For each tree (a scratch copy: the session writes its snapshot there), each
binary is started in it (no daemon, a fresh home), loads the tree cold, and
answers the same calls: find_references (both directions and the call, type
and import kinds), get_symbol_context and search_symbols for names taken
from the tree's own code, and find_dependents and get_file_context for some of
its files. Prints the calls that answer differently and exits 1 on any.

usage: xref81_stdio_compare.py OLD_BINARY NEW_BINARY NAMES_PER_TREE TREE...
"""
import json, os, re, sys, time

import xref81_session

IDENT = re.compile(r'\b([A-Za-z_][A-Za-z0-9_]{3,})\s*\(')
EXTS = ('.c', '.h', '.java', '.rs', '.py', '.js', '.ts')


def sample(tree, count):
    files = []
    for d, dirs, names in os.walk(tree):
        dirs[:] = sorted(x for x in dirs if not x.startswith('.'))
        for n in sorted(names):
            if n.endswith(EXTS):
                files.append(os.path.join(d, n))
    step = max(1, len(files) // count)
    picked, names = files[::step][:count], []
    for f in picked:
        with open(f, errors='replace') as h:
            found = IDENT.findall(h.read())
        for w in found[len(found) // 2:]:
            if w not in names and w not in ('if', 'for', 'while', 'return', 'switch', 'sizeof'):
                names.append(w)
                break
    return [os.path.relpath(f, tree) for f in picked], names


def calls(paths, names):
    out = []
    for n in names:
        out.append(('find_references', {'name': n}))
        out.append(('find_references', {'name': n, 'direction': 'callees'}))
        out.append(('find_references', {'name': n, 'kind': 'type'}))
        out.append(('find_references', {'name': n, 'kind': 'import'}))
        out.append(('get_symbol_context', {'name': n}))
        out.append(('search_symbols', {'query': n}))
    for p in paths:
        out.append(('find_dependents', {'path': p}))
        out.append(('get_file_context', {'path': p}))
    return out


def answers(binary, tree, requests):
    p = xref81_session.start(binary, tree)
    p.stdout.readline()
    xref81_session.send(p, {"jsonrpc": "2.0", "method": "notifications/initialized"})
    for line in p.stderr:
        if 'load CPU' in line:
            break
    time.sleep(1.0)  # the load's version is published just after its log line
    got = []
    for i, (tool, args) in enumerate(requests, 1):
        xref81_session.send(p, {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                "params": {"name": tool, "arguments": args}})
        while True:
            d = json.loads(p.stdout.readline())
            if d.get('id') == i:
                break
        got.append(json.dumps(d.get('result', d.get('error')), sort_keys=True))
    xref81_session.stop(p, tree)
    return got


def main():
    old, new, count, trees = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    differing = 0
    for tree in trees:
        paths, names = sample(tree, count)
        requests = calls(paths, names)
        a, b = answers(old, tree, requests), answers(new, tree, requests)
        diff = [r for r, x, y in zip(requests, a, b) if x != y]
        loading = sum('loading' in x.lower() for x in a)
        print(f'{os.path.basename(tree)}: {len(requests)} calls ({len(names)} names, {len(paths)} files), '
              f'{len(diff)} answer differently; {loading} old answers mention loading; '
              f'{sum(len(x) for x in a)} answer bytes')
        for r in diff[:10]:
            print('   differs:', r)
        differing += len(diff)
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
