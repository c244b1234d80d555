#!/usr/bin/env python3
"""Where a cold load's CPU goes, from outside: for each binary and round
(interleaved), start the server in the tree under `perf record` (no daemon, a
fresh home, the snapshot removed: the tree must be a scratch copy), and turn
the recording off when the load logs its CPU split. The
samples of that window are sorted into groups by the function they fell in
(the parse, freeing its trees, cursor and node steps, extraction, names,
trigrams, maps, the allocator, the kernel, the rest) and each group's share
is turned into CPU seconds of the process at that moment. Prints medians
per binary, and `ctags -R`'s CPU from the same rounds beside them.

Needs perf (sampling on cpu-clock works in a VM).

usage: cpu81b_load_profile.py BINARY[,BINARY...] ROUNDS TREE...
"""
import collections, os, re, shutil, statistics, subprocess, sys, tempfile, time

import xref81_session

# First match wins: (group, pattern over the symbol name).
GROUPS = [
    ('tree free', r'^(ts_subtree_release|ts_tree_delete)$'),
    ('cursor+node steps', r'^(ts_tree_cursor_|ts_node_)'),
    ('parse', r'^(ts_|stack_|_array__|tree_sitter_)'),
    ('names', r'Name::|_Hash_bytes'),
    ('trigrams', r'rigram|Postings|sort_keys'),
    ('extraction', r'tessarin::parsing::'),
    ('maps', r'PersistentMap|merge_map|derive_maps|bucket_references|reference_entries|file_entries|'
             r'NameGrams|build_.*map|from_entries|_Hashtable|_Map_base'),
    ('allocator', r'^(malloc|_int_malloc|_int_free|cfree|free|malloc_consolidate|sysmalloc|unlink_chunk|'
                  r'tcache_|__libc_malloc|__libc_free|realloc|_int_realloc|calloc|operator new|operator delete)'),
    ('libc copies', r'^__(mem|str)'),
]
ORDER = [g for g, _ in GROUPS] + ['kernel', 'rest']
COMPILED = [(g, re.compile(p)) for g, p in GROUPS]


def group_of(symbol, kernel):
    if kernel:
        return 'kernel'
    for g, p in COMPILED:
        if p.search(symbol):
            return g
    return 'rest'


def profile_once(binary, tree, scratch):
    """The server started under perf, whose recording is turned off through
    its control fifo when the load logs its split: the samples are the
    load's, from the first instruction on, and none of what follows."""
    data, cpu = xref81_session.recorded_load(binary, tree, scratch, ['-F', '999', '-e', 'cpu-clock'], 'perf.data')
    if cpu is None:
        raise RuntimeError(f'no CPU split from {tree}')
    out = subprocess.run(['perf', 'report', '-i', data, '--no-children', '--sort', 'sym', '--stdio', '-q'],
                         capture_output=True, text=True).stdout
    shares = collections.Counter()
    for line in out.splitlines():
        m = re.match(r'\s*([\d.]+)%\s+\[(.)\]\s+(.*)$', line)
        if m:
            shares[group_of(m.group(3).strip(), m.group(2) == 'k')] += float(m.group(1)) / 100
    return cpu, {g: shares[g] * cpu for g in ORDER}


def main(args):
    binaries = [os.path.abspath(b) for b in args[0].split(',')]
    rounds, trees = int(args[1]), args[2:]
    med = statistics.median
    with tempfile.TemporaryDirectory(prefix='cpu81b-profile-') as scratch:
        for tree in trees:
            before = os.getloadavg()[0]
            runs = {b: [] for b in binaries}
            tags = []
            for _ in range(rounds):
                for b in binaries:
                    runs[b].append(profile_once(b, tree, scratch))
                tags.append(xref81_session.ctags_once(tree)[1])
            after = os.getloadavg()[0]
            tc = med(tags)
            print(f'{os.path.basename(tree.rstrip("/"))} (load average {before:.1f} -> {after:.1f}): '
                  f'ctags -R cpu {tc:.2f} s')
            for b in binaries:
                cpu = med(r[0] for r in runs[b])
                parts = {g: med(r[1][g] for r in runs[b]) for g in ORDER}
                print(f'  {os.path.basename(b)}: load cpu {cpu:.2f} s ({cpu / tc:.2f}x ctags), '
                      f'parse alone {parts["parse"]:.2f} s ({parts["parse"] / tc:.2f}x ctags)')
                print('     ' + ', '.join(f'{g} {parts[g]:.2f}' for g in ORDER))
            sys.stdout.flush()


if __name__ == '__main__':
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1:])
