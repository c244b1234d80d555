#!/usr/bin/env python3
"""what_changed's CPU per call beside `git status --porcelain`'s, from
outside, in interleaved rounds. Usage: BINARY TREE [ROUNDS] [CALLS]. The tree
is a scratch git repository (the session writes into it). The server's CPU
per call is the change of its /proc stat over CALLS calls (the session is
ready and idle first); git's is its children's rusage per run."""
import os, resource, statistics, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp

CLK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def git_cpu(tree):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["git", "status", "--porcelain"], cwd=tree, stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000


def main():
    binary, tree = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    calls = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    m = Mcp(binary, tree)
    m.ready()
    time.sleep(2)
    m.tool("what_changed")
    ours, gits = [], []
    for r in range(rounds):
        c0 = proc_cpu(m.p.pid)
        for _ in range(calls):
            m.tool("what_changed")
        ours.append((proc_cpu(m.p.pid) - c0) * 1000 / calls)
        gits.append(statistics.median(git_cpu(tree) for _ in range(calls)))
        print(f"round {r}: what_changed {ours[-1]:6.1f} CPU-ms a call | git status --porcelain {gits[-1]:6.1f}", flush=True)
    m.close()
    print(f"median: what_changed {statistics.median(ours):.1f} | git {statistics.median(gits):.1f} CPU-ms "
          f"({statistics.median(ours) / statistics.median(gits):.2f}x)")


if __name__ == "__main__":
    main()
