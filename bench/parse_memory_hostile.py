#!/usr/bin/env python3
"""Peak resident size and time to Ready of a cold load of fifteen 1 MB Ruby
files of deep unclosed nesting (error recovery holds hundreds of bytes per
byte of text), for each binary given, in interleaved rounds.

usage: parse_memory_hostile.py BINARY [BINARY ...] [--rounds N] [--files N]
A binary before the cap may need 400 MB a file: mind the machine's memory."""
import os, shutil, statistics, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp


def peak_kib(pid, stop, out):
    while not stop.is_set():
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        out[0] = max(out[0], int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.02)


def one_load(binary, repo):
    start = time.time()
    m = Mcp(binary, repo, cold=True)
    stop, peak = threading.Event(), [0]
    t = threading.Thread(target=peak_kib, args=(m.p.pid, stop, peak), daemon=True)
    t.start()
    try:
        m.ready()
    except RuntimeError:  # killed (out of memory)
        pass
    ready = time.time() - start
    stop.set()
    t.join()
    try:
        m.close()
    except OSError:
        pass
    return peak[0] / 1024, ready


def main():
    args = sys.argv[1:]
    opts = {"--rounds": 3, "--files": 15}
    for name in opts:
        if name in args:
            i = args.index(name)
            opts[name] = int(args[i + 1])
            del args[i:i + 2]
    rounds, files = opts["--rounds"], opts["--files"]
    repo = tempfile.mkdtemp(prefix="parse-memory-hostile")
    try:
        for i in range(files):
            with open(os.path.join(repo, f"s{i}.rb"), "w") as f:
                f.write('"#{' * 333_333)
        got = {b: [] for b in args}
        for _ in range(rounds):
            for b in args:
                got[b].append(one_load(b, repo))
        print(f"load average {os.getloadavg()[0]:.1f}")
        for b in args:
            mb = statistics.median(x[0] for x in got[b])
            s = statistics.median(x[1] for x in got[b])
            print(f"{b}: peak {mb:.0f} MB, ready {s:.1f} s (median of {rounds})")
    finally:
        shutil.rmtree(repo, ignore_errors=True)


if __name__ == "__main__":
    main()
