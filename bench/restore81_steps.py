#!/usr/bin/env python3
"""A restore from outside, step by step, for one or more builds side by side:
each build's Release binary is spawned in the tree (which must hold a
snapshot: without one, a first session loads cold and writes it, uncounted), timed from the spawn to its first
search_symbols answer that is not "Index is ...", its process CPU read from
/proc at that answer, and the wall/CPU of each step of its logged
"restore steps" line kept. Builds take turns each round, so load from other
work falls on all of them alike; medians are printed.

usage: restore81_steps.py TREE ROUNDS BINARY [BINARY...]"""
import json, os, re, shutil, statistics, subprocess, sys, tempfile, time


def restore_once(binary, tree):
    home = tempfile.mkdtemp(prefix="bench-home")
    env = dict(os.environ, TESSARIN_HOME=home, HOME=home, TESSARIN_NO_DAEMON="1", SPDLOG_LEVEL="info")
    env.pop("TESSARIN_AUTO_INDEX", None)
    log = tempfile.TemporaryFile(mode="w+")
    t0 = time.monotonic()
    p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                         text=True, bufsize=1)
    ids = iter(range(1, 1 << 30))

    def call(method, params):
        i = next(ids)
        p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}) + "\n")
        p.stdin.flush()
        while True:
            m = json.loads(p.stdout.readline())
            if m.get("id") == i:
                return m

    call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}})
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
    p.stdin.flush()
    while True:
        text = call("tools/call", {"name": "search_symbols", "arguments": {"query": "get"}})["result"]["content"][0]["text"]
        if not text.startswith("Index is "):
            break
        time.sleep(0.002)
    first = time.monotonic() - t0
    stat = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
    p.stdin.close()
    p.wait()
    shutil.rmtree(home, ignore_errors=True)
    log.seek(0)
    steps = {}
    for line in log:
        if "restore steps" in line:
            for name, wall, c in re.findall(r"(\w+) (\d+)/(\d+)", line.split("ms):", 1)[1]):
                steps[name] = (int(wall), int(c))
    return first, cpu, steps


def main():
    tree, rounds, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    runs = {b: [] for b in binaries}
    if not os.path.exists(os.path.join(tree, ".tessarin", "index.bin")):
        restore_once(binaries[0], tree)
    for _ in range(rounds):
        for b in binaries:
            runs[b].append(restore_once(b, tree))
    for b in binaries:
        r = runs[b]
        print(f"{b}: first answer {statistics.median(x[0] for x in r) * 1000:.0f} ms "
              f"(runs {sorted(round(x[0] * 1000) for x in r)}), CPU {statistics.median(x[1] for x in r):.2f} s")
        names = [n for n in r[0][2]]
        print("  steps wall/CPU ms: " + ", ".join(
            f"{n} {statistics.median(x[2].get(n, (0, 0))[0] for x in r):.0f}/"
            f"{statistics.median(x[2].get(n, (0, 0))[1] for x in r):.0f}" for n in names))


if __name__ == "__main__":
    main()
