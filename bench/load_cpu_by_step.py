#!/usr/bin/env python3
"""Where a cold load's CPU goes, by the step each sample ran under, from
outside: for each binary and round (interleaved), start the server in the
tree under `perf record --call-graph dwarf` (no daemon, a fresh home, the
snapshot removed: the tree must be a scratch copy), and turn the recording
off when the load logs its CPU split. Each sample goes to the first step
whose frame its stack holds (the tree-sitter parse, the extraction walk
and, within it, the reference patterns' own work, the rest of each file's read and record, the trigram runs and postings,
each derived map, the walk, the memory hand-back, the pool's own work),
and its kernel part, if any, also to a cause (page faults, madvise, file
calls, futex, maps). Shares are turned into CPU seconds of the process at
the split. Prints medians per binary with each step's top functions, and
`ctags -R`'s CPU from the same rounds.

cpu81b_load_profile.py sorts by the function a sample fell in; this one by
the step that called it, so that an allocator's or the kernel's time lands
in the step that asked for it.

Needs perf (sampling on cpu-clock works in a VM).

usage: load_cpu_by_step.py [--top N] BINARY[,BINARY...] ROUNDS TREE...
"""
import collections, os, re, statistics, subprocess, sys, tempfile

import xref81_session

# First match over the whole stack wins: (step, pattern over a frame's symbol).
STEPS = [
    ('parse', r'parse_tree$|parse_reusing|parse_in_arena'),
    ('extraction', r'extract_parsed'),
    ('read+record', r'admit_and_parse'),
    ('trigram runs', r'lowered_trigram_runs'),
    ('trigram postings', r'build_trigram_index'),
    ('definition map', r'build_definition_map'),
    ('name grams', r'NameGrams|prepare_name_grams'),
    ('reference buckets', r'bucket_references'),
    ('reference maps', r'merge_map<'),
    ('small maps', r'MergeChain|build_alias_and_path_maps'),
    ('file map', r'fill_file_map'),
    ('path atoms+sort', r'derive_maps|build_sorted_paths|PathAtoms'),
    ('walk', r'discover|walk\b|WalkedFileResolver|walker'),
    ('memory hand-back', r'release_free_memory|malloc_trim|release_storage|release_on_pool'),
    ('pool', r'worker_loop|IndexingPool'),
]
KERNEL = [
    ('page faults', r'exc_page_fault'),
    ('madvise', r'madvise'),
    ('futex', r'futex'),
    ('mmap/munmap/mprotect', r'sys_(mmap|munmap|mprotect|brk)'),
    ('file calls', r'sys_(openat|openat2|read|pread64|newfstatat|statx|getdents64|close|fstat)'),
    ('clock_gettime', r'clock_gettime'),
]
# Within the extraction, the reference patterns' part: the frames a sample
# holds inside the shared symbol walk (before its first walk, extractor or
# listing frame) name the feed's own work. The walk itself serves both and
# stays with the definitions.
FEED = re.compile(r'PatternFeed|enter_node|leave_node|walk_subtree|try_pattern|handle_match|make_record|'
                  r'add_import_record')
SHARED_WALK = re.compile(r'walk_child_nodes|extract_\w*symbols|list_children|std::_Function_handler')
COMPILED = [(s, re.compile(p)) for s, p in STEPS]
KERNEL_COMPILED = [(s, re.compile(p)) for s, p in KERNEL]
ORDER = [s for s, _ in STEPS] + ['other']


def strip_nested(s, open_c, close_c):
    out, depth = [], 0
    for c in s:
        if c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
        elif depth == 0:
            out.append(c)
    return ''.join(out)


def short(symbol):
    """A symbol's last name without its arguments: `build_trigram_index
    lambda#7` for a pool task made there, `merge_map` for merge_map<...>."""
    lam = re.search(r'::\{lambda\([^)]*\)#(\d+)\}', symbol)
    if lam:
        head = symbol[:lam.start()]
        if head.startswith('std::_Function_handler<'):
            head = head[head.index(',') + 1:]
        name = strip_nested(strip_nested(head, '<', '>'), '(', ')').split('::')[-1].strip()
        return f'{name} lambda#{lam.group(1)}'
    return strip_nested(strip_nested(symbol, '<', '>'), '(', ')').split('::')[-1]


def samples_of(data):
    """Each sample's frames, innermost first, as (is_kernel, symbol)."""
    out = subprocess.run(['perf', 'script', '-i', data, '-F', 'ip,sym', '--no-inline'], capture_output=True,
                         text=True).stdout
    sample = []
    for line in out.splitlines():
        if not line.strip():
            if sample:
                yield sample
            sample = []
            continue
        parts = line.split(None, 1)
        sample.append((parts[0].startswith('ffffffff'), parts[1] if len(parts) > 1 else '?'))
    if sample:
        yield sample


def sort_samples(data, cpu):
    steps, kernel, tops = collections.Counter(), collections.Counter(), collections.defaultdict(collections.Counter)
    total = 0
    for frames in samples_of(data):
        total += 1
        names = [f for _, f in frames]
        step = next((s for s, p in COMPILED if any(p.search(f) for f in names)), 'other')
        steps[step] += 1
        tops[step][short(names[0])] += 1
        if step == 'extraction':
            inner = []
            for f in names:
                if SHARED_WALK.search(f):
                    break
                inner.append(f)
            if any(FEED.search(f) for f in inner):
                steps['references (feed)'] += 1
        kernel_frames = [f for k, f in frames if k]
        if kernel_frames:
            cause = next((c for c, p in KERNEL_COMPILED if any(p.search(f) for f in kernel_frames)), 'other kernel')
            kernel[cause] += 1
            kernel[f'{step}: kernel'] += 1
    scale = cpu / max(total, 1)
    return ({s: steps[s] * scale for s in ORDER + ['references (feed)']}, {c: n * scale for c, n in kernel.items()},
            {s: {f: n * scale for f, n in t.items()} for s, t in tops.items()})


def main(args):
    top = 4
    if args[0] == '--top':
        top, args = int(args[1]), args[2:]
    binaries = [os.path.abspath(b) for b in args[0].split(',')]
    rounds, trees = int(args[1]), args[2:]
    med = statistics.median
    perf_args = ['-F', '499', '-e', 'cpu-clock', '--call-graph', 'dwarf,16384']
    with tempfile.TemporaryDirectory(prefix='load-by-step-') as scratch:
        for tree in trees:
            before = os.getloadavg()[0]
            runs = {b: [] for b in binaries}
            tags = []
            for _ in range(rounds):
                for b in binaries:
                    data, cpu = xref81_session.recorded_load(b, tree, scratch, perf_args, 'perf.data')
                    if cpu is None:
                        raise RuntimeError(f'no CPU split from {tree}')
                    runs[b].append((cpu, *sort_samples(data, cpu)))
                    os.unlink(data)
                tags.append(xref81_session.ctags_once(tree)[1])
            after = os.getloadavg()[0]
            tc = med(tags)
            print(f'{os.path.basename(tree.rstrip("/"))} (load average {before:.1f} -> {after:.1f}): '
                  f'ctags -R cpu {tc:.2f} s')
            for b in binaries:
                cpu = med(r[0] for r in runs[b])
                print(f'  {os.path.basename(b)}: load cpu {cpu:.2f} s ({cpu / tc:.2f}x ctags)')
                for s in ORDER:
                    v = med(r[1][s] for r in runs[b])
                    if v < 0.005:
                        continue
                    funcs = collections.Counter()
                    for r in runs[b]:
                        funcs.update(r[3].get(s, {}))
                    shown = ', '.join(f'{f} {n / len(runs[b]):.3f}'
                                      for f, n in funcs.most_common(top))
                    print(f'     {s:18s} {v:6.3f} s ({v / tc:4.2f}x ctags)  {shown}')
                feed, parse = med(r[1]['references (feed)'] for r in runs[b]), med(r[1]['parse'] for r in runs[b])
                print(f'     of the extraction, the reference patterns\' own work {feed:.3f} s: '
                      f'{feed / max(parse, 1e-9):.2f}x the parse')
                causes = sorted({c for r in runs[b] for c in r[2]})
                kernel = {c: med(r[2].get(c, 0.0) for r in runs[b]) for c in causes}
                by_cause = sorted(((c, v) for c, v in kernel.items() if ': kernel' not in c), key=lambda kv: -kv[1])
                by_step = sorted(((c.split(':')[0], v) for c, v in kernel.items() if ': kernel' in c),
                                 key=lambda kv: -kv[1])
                print(f'     kernel {sum(v for _, v in by_cause):.3f} s, by cause: ' +
                      ', '.join(f'{c} {v:.3f}' for c, v in by_cause))
                print('     kernel by step: ' + ', '.join(f'{c} {v:.3f}' for c, v in by_step if v >= 0.005))
            sys.stdout.flush()


if __name__ == '__main__':
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1:])
