#!/usr/bin/env python3
"""A cold load's instructions from outside, whatever else loads the machine:
each binary is started under callgrind in a scratch copy of each tree (no
daemon, a fresh home, the snapshot removed), sent `initialize`, and its counts
are dumped the moment the load logs its CPU split, so they hold the whole
process up to the end of the load (start, walk, parses, extraction, maps) and
nothing after. The binaries of one tree run side by side. Prints each tree's
instructions per binary and each over the first.

The whole process's count moves by a few percent from run to run (the pool's
threads wait and hand work over differently each time); with --per-file only
what runs inside parse_file_bytes is counted (each file's parse, definitions,
references and names), which is the same on every run.

usage: lto81_load_instructions.py [--per-file] BINARY[,BINARY...] TREE...
"""
import os, re, shutil, subprocess, sys, tempfile, time

import xref81_session

TOTALS = re.compile(r'^(?:summary|totals):\s+(\d+)', re.M)


PER_FILE = '--toggle-collect=tessarin::parsing::parse_file_bytes*'


def start(binary, tree, scratch, tag, options):
    home = tempfile.mkdtemp(prefix='lto81-home-', dir=scratch)
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    out = os.path.join(scratch, tag + '.cg')
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', TESSARIN_HOME=home, SPDLOG_LEVEL='info')
    p = subprocess.Popen(['valgrind', '--tool=callgrind', *options, '--callgrind-out-file=' + out, binary], cwd=tree, env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    xref81_session.send(p, xref81_session.INITIALIZE)
    p.out = out
    return p


def dumped_at_split(p):
    for line in p.stderr:
        if xref81_session.SPLIT.search(line):
            before = set(os.listdir(os.path.dirname(p.out)))
            subprocess.run(['callgrind_control', '--dump', str(p.pid)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            for _ in range(600):
                fresh = [n for n in set(os.listdir(os.path.dirname(p.out))) - before
                         if n.startswith(os.path.basename(p.out))]
                if fresh:
                    time.sleep(1)  # let the dump finish writing
                    path = os.path.join(os.path.dirname(p.out), fresh[0])
                    with open(path) as f:
                        m = TOTALS.search(f.read())
                    if m:
                        return int(m.group(1))
                time.sleep(0.5)
            break
    return None


def main(args):
    if len(args) < 2:
        sys.exit(__doc__)
    options = []
    if args[0] == '--per-file':
        options, args = [PER_FILE, '--collect-atstart=no'], args[1:]
    binaries = [os.path.abspath(b) for b in args[0].split(',')]
    for tree in args[1:]:
        with tempfile.TemporaryDirectory(prefix='lto81-ir-') as scratch:
            copies, runs = [], []
            for i, b in enumerate(binaries):
                copy = os.path.join(scratch, f'tree{i}')
                shutil.copytree(tree, copy, symlinks=True, ignore=shutil.ignore_patterns('.tessarin'))
                copies.append(copy)
                runs.append(start(b, copy, scratch, f'run{i}', options))
            counts = []
            for p in runs:
                counts.append(dumped_at_split(p))
            for p in runs:
                p.kill()
                p.wait()
            print(f'{os.path.basename(tree.rstrip("/"))}:')
            for b, n in zip(binaries, counts):
                ratio = f'{n / counts[0]:.4f}' if n and counts[0] else '-'
                print(f'  {os.path.basename(b)}: {n if n else "no split"} instructions, {ratio} of the first')
            sys.stdout.flush()


if __name__ == '__main__':
    main(sys.argv[1:])
