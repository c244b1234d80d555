#!/usr/bin/env python3
"""A no-match search_text (a miss) beside a search that finds a few lines (a
hit), timed from outside: right after the index says it is ready, and right
after an outside edit of one file. Usage: BINARY TREE [ROUNDS]. The tree must
be a scratch git repository (the session writes into it; the edited file is
put back). Each round starts a fresh local session; misses and hits alternate
so that both see the same moment. Ready is asked for every 10 ms (every 0.5 s
hid up to half a second after it, in which a listing still being made was
done). HIT (env, default a Spring method) is a query with a few hits in the
tree. Prints per-round worst and median, and the ratio of the worst miss to
the median hit."""
import os, statistics, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp

HIT = os.environ.get("HIT", "isSingletonCurrentlyInCreation")


def timed(m, query):
    t = time.perf_counter()
    text = m.tool("search_text", {"query": query})
    return (time.perf_counter() - t) * 1000, text


def alternate(m, tag, pairs):
    misses, hits = [], []
    for i in range(pairs):
        ms, text = timed(m, f"zq{tag}nomatch{i}xq")
        misses.append(ms)
        ms, text = timed(m, HIT)
        hits.append(ms)
    return misses, hits


def edit_target(tree):
    for dirpath, _, files in os.walk(tree):
        if "/.git" in dirpath:
            continue
        for f in files:
            if f.endswith(".java"):
                return os.path.join(dirpath, f)


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    target = edit_target(tree)
    with open(target, "rb") as f:
        original = f.read()
    rows = []
    for r in range(rounds):
        m = Mcp(binary, tree, cold=(r == 0))
        m.ready(every=0.01)
        after_ready = alternate(m, f"r{r}a", 6)
        time.sleep(1.0)
        quiet = alternate(m, f"r{r}q", 6)
        edits = ([], [])
        for e in range(3):
            with open(target, "ab") as f:
                f.write(b"\n// edited %d %d\n" % (r, e))
            got = alternate(m, f"r{r}e{e}", 4)
            edits[0].extend(got[0]); edits[1].extend(got[1])
            time.sleep(0.6)
        with open(target, "wb") as f:
            f.write(original)
        m.close()
        rows.append((after_ready, quiet, edits))
        for name, (mi, hi) in (("after Ready", after_ready), ("quiet", quiet), ("after edit", edits)):
            print(f"round {r} {name:11s}: miss worst {max(mi):7.1f} median {statistics.median(mi):6.1f} | "
                  f"hit worst {max(hi):7.1f} median {statistics.median(hi):6.1f} | "
                  f"worst miss / median hit {max(mi) / statistics.median(hi):5.2f}", flush=True)
    for k, name in enumerate(("after Ready", "quiet", "after edit")):
        mi = sorted(x for row in rows for x in row[k][0])
        hi = sorted(x for row in rows for x in row[k][1])
        p90 = lambda v: v[min(len(v) - 1, int(len(v) * 0.9))]
        print(f"all rounds {name:11s}: miss median {statistics.median(mi):5.1f} p90 {p90(mi):5.1f} worst {mi[-1]:6.1f} | "
              f"hit median {statistics.median(hi):5.1f} p90 {p90(hi):5.1f} worst {hi[-1]:6.1f} | "
              f"miss p90 / hit median {p90(mi) / statistics.median(hi):4.2f}, worst miss / hit median "
              f"{mi[-1] / statistics.median(hi):4.2f}", flush=True)


if __name__ == "__main__":
    main()
