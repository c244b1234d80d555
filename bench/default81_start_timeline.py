#!/usr/bin/env python3
"""Default mode's first answer beside a local restore's, from outside, with
a timeline of the default start: spawn of the session (t=0), its answer to
initialize, the daemon spawned, the daemon's process start (its first log
line, after the re-exec with its allocator settings), its port file
("shared daemon started"), the session's open ("starting daemon-backed MCP
server"), the daemon's restore published, and the first answer of
search_symbols that is not "Index is …", with the CPU time and minor faults
by then (the daemon's in default mode, the session's in local mode), when
the restore began (the indexing pool's first use) and ended in either
mode, and the restore's own steps as each mode logged them (wall/CPU ms).
Each round runs a local restore and
a default start (a fresh daemon in a throw-away home, ended by its pid)
interleaved; medians are printed.

usage: default81_start_timeline.py BINARY[,BINARY2] TREE ROUNDS
The tree's snapshot is written first by a local cold session; .tessarin is
removed at the end."""
import datetime, json, os, re, shutil, signal, statistics, subprocess, sys, tempfile, time

INIT = {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}


def stamp(line):
    # "2026-12-20T08:59:11.667349Z  INFO ..."
    try:
        t = datetime.datetime.strptime(line[:27], "%Y-%m-%dT%H:%M:%S.%fZ")
        return t.replace(tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return None


def first_of(lines, text, t0):
    for line in lines:
        if text in line:
            s = stamp(line)
            if s is not None:
                return (s - t0) * 1000
    return None


def start(binary, tree, daemon):
    home = tempfile.mkdtemp(prefix="d81-home", dir=os.path.dirname(tree.rstrip("/")))
    os.chmod(home, 0o700)
    env = dict(os.environ, TESSARIN_HOME=home, HOME=home, TESSARIN_NO_DAEMON="0" if daemon else "1",
               SPDLOG_LEVEL="info")
    err = open(os.path.join(home, "session.err"), "w")
    t0 = time.time()
    m0 = time.monotonic()
    p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                         text=True, bufsize=1)
    out = {}
    ident = [0]

    def call(method, params):
        ident[0] += 1
        p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": ident[0], "method": method, "params": params}) + "\n")
        p.stdin.flush()
        while True:
            m = json.loads(p.stdout.readline())
            if m.get("id") == ident[0]:
                return m

    call("initialize", INIT)
    out["initialize"] = (time.monotonic() - m0) * 1000
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
    p.stdin.flush()
    while True:
        m = call("tools/call", {"name": "search_symbols", "arguments": {"query": "get"}})
        text = m["result"]["content"][0]["text"]
        if not text.startswith("Index is "):
            break
        time.sleep(0.002)
    out["first_answer"] = (time.monotonic() - m0) * 1000
    # The CPU and minor faults up to the first answer: the daemon's in
    # default mode (its restore), the session's own in local mode.
    try:
        pid = int(open(os.path.join(home, "daemon.linux.pid")).read()) if daemon else p.pid
        f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        out["cpu_ms"] = (int(f[11]) + int(f[12])) * 1000 / tick
        out["minflt"] = int(f[7])
    except (OSError, ValueError, IndexError):
        pass
    p.stdin.close()
    p.wait()
    err.close()
    lines = open(os.path.join(home, "session.err")).read().splitlines()
    dlog = os.path.join(home, "daemon.linux.log")
    dlines = open(dlog).read().splitlines() if os.path.exists(dlog) else []
    restoring = dlines if daemon else lines
    out["restore_start"] = first_of(restoring, "initializing indexing thread pool", t0)
    out["restore_done"] = first_of(restoring, "loaded serialized index", t0)
    for line in restoring:
        if "restore steps (wall/CPU ms): " in line:
            out["steps"] = line.split("restore steps (wall/CPU ms): ", 1)[1].strip().strip('"')
    if daemon:
        out["daemon_spawned"] = first_of(lines, "spawning new daemon", t0)
        out["daemon_process"] = first_of(dlines, "tracing initialized", t0)
        out["daemon_port_file"] = first_of(dlines, "shared daemon started", t0)
        out["daemon_restored"] = first_of(dlines, "loaded serialized index", t0)
        out["session_open"] = first_of(lines, "starting daemon-backed MCP server", t0)
        out["fell_back"] = 1 if first_of(lines, "falling back to local mode", t0) is not None else 0
        try:
            pid = int(open(os.path.join(home, "daemon.linux.pid")).read())
            os.kill(pid, signal.SIGKILL)
            for _ in range(500):
                os.kill(pid, 0)
                time.sleep(0.01)
        except (OSError, ValueError):
            pass
    shutil.rmtree(home, ignore_errors=True)
    return out


def main():
    binaries = sys.argv[1].split(",")
    tree = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3])
    shutil.rmtree(os.path.join(tree, ".tessarin"), ignore_errors=True)
    start(binaries[0], tree, False)  # the cold load writes the snapshot
    runs = {(b, d): [] for b in binaries for d in (False, True)}
    for _ in range(rounds):
        for b in binaries:
            runs[(b, False)].append(start(b, tree, False))
            runs[(b, True)].append(start(b, tree, True))
    shutil.rmtree(os.path.join(tree, ".tessarin"), ignore_errors=True)
    for b in binaries:
        local = statistics.median(r["first_answer"] for r in runs[(b, False)])
        default = statistics.median(r["first_answer"] for r in runs[(b, True)])
        print(f"{b}: local restore first answer {local:.0f} ms, default mode {default:.0f} ms, "
              f"default/local {default / local:.2f}")
        for k in ("cpu_ms", "minflt", "restore_start", "restore_done"):
            lv = [r[k] for r in runs[(b, False)] if r.get(k) is not None]
            if lv:
                print(f"  local {k}: median {statistics.median(lv):.0f}")
        for d in (False, True):
            steps = {}
            for r in runs[(b, d)]:
                for m in re.finditer(r"(\w+) (\d+)/(\d+)", r.get("steps", "")):
                    steps.setdefault(m.group(1), []).append((int(m.group(2)), int(m.group(3))))
            print(f"  {'default' if d else 'local'} restore steps (wall/CPU ms, medians): " +
                  ", ".join(f"{k} {statistics.median(w for w, _ in v):.0f}/{statistics.median(c for _, c in v):.0f}"
                            for k, v in steps.items()))
        keys = [k for k in runs[(b, True)][0] if k not in ("first_answer", "steps")]
        for k in keys:
            vals = [r[k] for r in runs[(b, True)] if r.get(k) is not None]
            if vals:
                print(f"  default {k}: median {statistics.median(vals):.1f} ms  ({', '.join(f'{v:.0f}' for v in vals)})")


if __name__ == "__main__":
    main()
