"""Peak memory of one get_file_content (or inspect_match) call on a large file, binaries side by
side in interleaved rounds: each call runs in a session of its own, and the
figure is the session's VmHWM after the call (MB), reset to the RSS of the
moment just before it (clear_refs 5), so the load's own peak is left out. The file is
99 MB of newlines only, the shape that once cost one view a line and a whole
numbered rendering before the 60000-byte cap; it is read from disk (over
1 MiB, so a cold load does not index it; a .py name is re-indexed by the
freshness check of the first read, which then takes the indexed path). The answers of all binaries must be
the same bytes.

  python3 bench/file_content_peak.py BINARY [BINARY...] [--rounds N] [--dir D]
"""
import argparse, json, os, shutil, statistics, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp

CASES = [
    ("get_file_content", {}),
    ("get_file_content", {"show_line_numbers": True}),
    ("get_file_content", {"start_line": 1, "end_line": 99_000_000}),
    ("get_file_content", {"start_line": 50_000_000, "end_line": 50_000_010}),
    ("get_file_content", {"chunk_index": 1, "max_lines": 99_000_000}),
    ("get_file_content", {"around_line": 98_999_999}),
    ("get_file_content", {"around_match": "zz"}),
    # Reads the indexed file only: with --name big.py, after a first read indexed it.
    ("inspect_match", {"line": 98_999_999}),
]


def status_kb(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def hwm_kb(pid):
    return status_kb(pid, "VmHWM")


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--name", default="big.txt", help="big.py is re-indexed by the first read: the indexed path")
    args = ap.parse_args()
    repo = tempfile.mkdtemp(prefix="peak-repo", dir=args.dir)
    try:
        with open(os.path.join(repo, args.name), "wb") as f:
            f.write(b"\n" * 99_000_000)
        with open(os.path.join(repo, "small.py"), "w") as f:
            f.write("x = 1\n")
        peaks = {}
        bases = {}
        answers = {}
        for _ in range(args.rounds):
            for tool, case in CASES:
                for binary in args.binaries:
                    m = Mcp(os.path.abspath(binary), repo)
                    m.ready()
                    if tool != "get_file_content":
                        m.tool("get_file_content", {"path": args.name, "start_line": 1, "end_line": 1})
                    with open(f"/proc/{m.p.pid}/clear_refs", "w") as f:
                        f.write("5")
                    rss = rss_kb(m.p.pid)
                    answer = m.tool(tool, dict(case, path=args.name))
                    peak = hwm_kb(m.p.pid)
                    m.close()
                    key = tool + " " + json.dumps(case)
                    peaks.setdefault((key, binary), []).append(peak // 1024)
                    bases.setdefault((key, binary), []).append(rss // 1024)
                    answers.setdefault(key, set()).add(answer)
        for tool, case in CASES:
            key = tool + " " + json.dumps(case)
            row = "  ".join(f"{statistics.median(peaks[(key, b)]):6.0f} (from {statistics.median(bases[(key, b)]):4.0f})"
                            for b in args.binaries)
            same = "same" if len(answers[key]) == 1 else "DIFFERENT"
            print(f"{key:72} peak MB {row}  answers {same}")
        return 0 if all(len(a) == 1 for a in answers.values()) else 1
    finally:
        shutil.rmtree(repo, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
