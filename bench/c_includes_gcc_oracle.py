#!/usr/bin/env python3
# C find_dependents from outside against the compiler: each .c file of one
# folder is preprocessed by `gcc -H -fsyntax-only` with the include folders
# its build passes, and the headers at depth one of gcc's include tree are
# the files it includes directly, as the compiler resolved them. Each header
# of the tree is then asked for `find_dependents`, and the files listed are
# set against gcc's. An include inside an inactive #if is textual to the
# index but not to gcc: a listed file whose own text includes the header's
# name, and from which gcc took no header of that name, is counted apart as
# conditional.
#   bench/c_includes_gcc_oracle.py BINARY TREE DIR [-Iflag...] [-Dflag...]
#   e.g. ... build/bench/tessarin redis src -I../deps/hiredis -I../deps/lua/src
# Files gcc cannot preprocess (a missing generated header) are left out and
# counted.
import collections, os, re, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp


def direct_includes(top, folder, path, flags):
    r = subprocess.run(["gcc", "-H", "-fsyntax-only", "-w"] + flags + [os.path.basename(path)],
                       cwd=os.path.join(top, folder), capture_output=True, text=True, errors="replace")
    if r.returncode != 0:
        return None
    out = set()
    for line in r.stderr.splitlines():
        m = re.match(r"^\. (.+)$", line)
        if m:
            full = os.path.realpath(os.path.join(top, folder, m.group(1)))
            if full.startswith(top + os.sep):
                out.add(os.path.relpath(full, top))
    return out


def listed(text):
    return {l.strip() for l in text.splitlines()[2:] if l and not l[0].isspace() and l.strip().endswith((".c", ".h"))}


def main():
    binary, top, folder, flags = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3], sys.argv[4:]
    sources = sorted(os.path.join(folder, n) for n in os.listdir(os.path.join(top, folder)) if n.endswith(".c"))
    gcc, failed = {}, 0
    for s in sources:
        inc = direct_includes(top, folder, s, flags)
        if inc is None:
            failed += 1
            continue
        gcc[s] = inc
    headers = sorted({h for inc in gcc.values() for h in inc})
    m = Mcp(binary, top, cold=True)
    m.ready()
    stats = collections.Counter()
    for h in headers:
        text = m.tool("find_dependents", {"path": h, "limit": 100, "max_per_file": 1})
        got = {f for f in listed(text) if f in gcc}
        want = {s for s, inc in gcc.items() if h in inc}
        stats["agree"] += len(got & want)
        for f in sorted(want - got):
            stats["gcc only"] += 1
            print(f"  gcc only      {f} includes {h}")
        name = os.path.basename(h)
        for f in sorted(got - want):
            with open(os.path.join(top, f), errors="replace") as fh:
                written = re.search(r'#\s*include\s*[<"]([^>"]*/)?' + re.escape(name) + r'[>"]', fh.read())
            # Inactive when gcc took no header of that name from the file.
            conditional = written and not any(os.path.basename(x) == name for x in gcc[f])
            stats["conditional" if conditional else "index only"] += 1
            if not conditional:
                print(f"  index only    {f} under {h}")
    m.close()
    print(f"{len(gcc)} files preprocessed ({failed} left out), {len(headers)} headers asked")
    for k in ("agree", "gcc only", "index only", "conditional"):
        print(f"  {k}: {stats[k]}")


if __name__ == "__main__":
    main()
