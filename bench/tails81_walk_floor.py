#!/usr/bin/env python3
"""The load's walk from outside beside `rg --files` and beside the fixed
costs under it, in interleaved rounds (medians, ms, spawn to end).
Usage: SERVER[,SERVER...] FLOOR TREE [ROUNDS]; SERVER is the built server
(several, comma-separated, to compare builds in the same rounds), FLOOR the
bench's tessarin_walk_floor, TREE a scratch copy (the server writes into
it). The server's figure is spawn to its "discovered N source files" log
line in a cold local session (its snapshot removed first); its "logged
walk" the span between its "build_reload_data starting" and that line, as
the log's time stamps give it."""
import os, shutil, statistics, subprocess, sys, tempfile, time


def timed_run(argv, cwd):
    t = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000


def server_walk(binary, tree):
    shutil.rmtree(os.path.join(tree, ".tessarin"), ignore_errors=True)
    home = tempfile.mkdtemp(prefix="walk-floor-home")
    env = dict(os.environ, TESSARIN_HOME=home, HOME=home, TESSARIN_NO_DAEMON="1", SPDLOG_LEVEL="info")
    t = time.perf_counter()
    p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    p.stdin.write('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
                  '"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n')
    p.stdin.flush()
    ms = logged = None
    started = None
    for line in p.stderr:
        if "build_reload_data starting" in line:
            started = log_time(line)
        if "source files" in line and "discovered" in line:
            ms = (time.perf_counter() - t) * 1000
            if started is not None:
                logged = (log_time(line) - started) * 1000
            break
    p.kill()
    p.wait()
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(os.path.join(tree, ".tessarin"), ignore_errors=True)
    return ms, logged


def log_time(line):
    # "2026-01-01T12:34:56.123456Z ...": seconds of the day.
    stamp = line.split(" ", 1)[0]
    h, m, sec = stamp.split("T", 1)[1].rstrip("Z").split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def main():
    # Absolute: every run's working folder is the tree.
    servers = [os.path.abspath(s) for s in sys.argv[1].split(",")]
    floor, tree = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 9
    runs = {
        "rg --files": lambda: timed_run(["rg", "--files"], tree),
        "floor: exit": lambda: timed_run([floor, "exit", tree], tree),
        "floor: git start": lambda: timed_run([floor, "git", tree], tree),
        "floor: walk": lambda: timed_run([floor, "walk", tree], tree),
        "floor: git start + walk": lambda: timed_run([floor, "git-walk", tree], tree),
        "floor: discovery": lambda: timed_run([floor, "discover", tree], tree),
        "floor: discovery + sizes": lambda: timed_run([floor, "discover-sizes", tree], tree),
    }
    servers_by_label = {}
    for i, server in enumerate(servers):
        suffix = f" ({i + 1})" if len(servers) > 1 else ""
        servers_by_label["server: spawn to discovered" + suffix] = server
        runs["server: spawn to discovered" + suffix] = None
        runs["server: logged walk" + suffix] = None
    got = {k: [] for k in runs}
    for _ in range(rounds):
        for k, run in runs.items():
            if run is not None:
                got[k].append(run())
            elif k in servers_by_label:
                spawned, logged = server_walk(servers_by_label[k], tree)
                got[k].append(spawned)
                got[k.replace("spawn to discovered", "logged walk")].append(logged)
    rg = statistics.median(got["rg --files"])
    for k, v in got.items():
        m = statistics.median(v)
        print(f"{k:30s} median {m:7.1f} ms  (min {min(v):6.1f})  {m / rg:5.2f}x rg")


if __name__ == "__main__":
    main()
