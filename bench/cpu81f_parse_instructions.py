#!/usr/bin/env python3
"""The parse alone, per tree, in instructions: each build's
tessarin_parse81_files (tree-sitter only: every source file under the tree
parsed and walked, as the load does) run under callgrind, which counts the
instructions whatever else loads the machine, so two builds' grammars and
runtime compare on a busy machine. Runs of one tree go side by side, one
process per build. Prints each tree's counts and after / before.

usage: cpu81f_parse_instructions.py OLD_PARSE_FILES NEW_PARSE_FILES TREE[,TREE...]...
  (a comma joins folders that count as one tree, e.g. a Rust and a Python tree)
"""
import os, re, subprocess, sys, tempfile

COLLECTED = re.compile(r'Collected : (\d+)')


def counted(binary, folders, out_dir, tag):
    err = os.path.join(out_dir, tag + '.err')
    with open(err, 'w') as e:
        p = subprocess.Popen(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + os.path.join(out_dir, tag + '.out'),
                              binary, *folders], stdout=subprocess.DEVNULL, stderr=e)
    return p, err


def main(args):
    if len(args) < 3:
        sys.exit(__doc__)
    old, new = os.path.abspath(args[0]), os.path.abspath(args[1])
    with tempfile.TemporaryDirectory(prefix='cpu81f-parse-') as scratch:
        for i, tree in enumerate(args[2:]):
            folders = tree.split(',')
            runs = [counted(b, folders, scratch, f'{i}.{n}') for n, b in (('old', old), ('new', new))]
            counts = []
            for p, err in runs:
                if p.wait() != 0:
                    sys.exit(f'{tree}: the parse failed, see {err}')
                with open(err) as f:
                    m = COLLECTED.search(f.read())
                counts.append(int(m.group(1)))
            name = '+'.join(os.path.basename(f.rstrip('/')) for f in folders)
            print(f'{name}: {counts[0]:,} -> {counts[1]:,} instructions ({counts[1] / counts[0]:.3f}x)')


if __name__ == '__main__':
    main(sys.argv[1:])
