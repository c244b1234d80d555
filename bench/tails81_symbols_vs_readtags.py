#!/usr/bin/env python3
"""search_symbols beside `readtags` on a `ctags -R` tags file of the same
tree, from outside, in interleaved rounds (medians of single calls, ms).
Usage: SERVER[,SERVER...] TREE [ROUNDS]. Two kinds of query: exact names
(a definition's whole name, as `readtags NAME` looks it up) and broad ones
(a short word that begins many names, as `readtags -p WORD` lists them).
The names are drawn from the tags file; every server answers the same
queries in the same rounds. The tree may be the real one: the sessions keep
their snapshot out of it (a scratch copy is still wiser)."""
import os, shutil, statistics, subprocess, sys, tempfile, time, zlib
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp

BROAD = ["get", "set", "create", "Abstract", "handle", "is", "resolve", "to", "add", "Default"]


def names_from(tags, count):
    seen, out = set(), []
    with open(tags, errors="replace") as f:
        for line in f:
            if line.startswith("!"):
                continue
            name = line.split("\t", 1)[0]
            if len(name) >= 8 and name.isidentifier() and name not in seen and zlib.crc32(name.encode()) % 97 == 0:
                seen.add(name)
                out.append(name)
            if len(out) == count:
                break
    return out


def timed(fn):
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) * 1000


def main():
    servers = [os.path.abspath(s) for s in sys.argv[1].split(",")]
    tree = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tags = os.path.join(tempfile.mkdtemp(prefix="tags"), "tags")
    subprocess.run(["ctags", "-R", "--sort=yes", "-f", tags, "."], cwd=tree, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    exact = names_from(tags, 20)
    sessions = []
    for s in servers:
        m = Mcp(s, tree)
        m.ready()
        sessions.append(m)
    time.sleep(2)
    kinds = {"exact": (exact, lambda q: ["readtags", "-t", tags, q]),
             "broad": (BROAD, lambda q: ["readtags", "-t", tags, "-p", q])}
    got = {}
    for _ in range(rounds):
        for kind, (queries, argv) in kinds.items():
            for q in queries:
                for i, m in enumerate(sessions):
                    got.setdefault((kind, f"search_symbols ({i + 1})"), []).append(
                        timed(lambda: m.tool("search_symbols", {"query": q})))
                got.setdefault((kind, "readtags"), []).append(
                    timed(lambda: subprocess.run(argv(q), stdout=subprocess.DEVNULL, check=False)))
    for m in sessions:
        m.close()
    shutil.rmtree(os.path.dirname(tags), ignore_errors=True)
    for kind in kinds:
        rt = statistics.median(got[(kind, "readtags")])
        for (k, label), v in got.items():
            if k != kind:
                continue
            med = statistics.median(v)
            print(f"{kind:5s} {label:20s} median {med:6.2f} ms  p90 {sorted(v)[int(len(v) * 0.9)]:6.2f}  "
                  f"{med / rt:5.2f}x readtags", flush=True)


if __name__ == "__main__":
    main()
