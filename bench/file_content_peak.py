"""Peak memory of one get_file_content call on a large file, binaries side by
side in interleaved rounds: each call runs in a session of its own, and the
figure is the session's VmHWM after the call (MB; the load before it peaks
at about 140-200 MB). The file is
99 MB of newlines only, the shape that once cost one view a line and a whole
numbered rendering before the 60000-byte cap; it is read from disk (over
1 MiB, so a cold load does not index it). The answers of all binaries must be
the same bytes.

  python3 bench/file_content_peak.py BINARY [BINARY...] [--rounds N] [--dir D]
"""
import argparse, json, os, shutil, statistics, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp

CASES = [
    {},
    {"show_line_numbers": True},
    {"start_line": 1, "end_line": 99_000_000},
    {"start_line": 50_000_000, "end_line": 50_000_010},
    {"chunk_index": 1, "max_lines": 99_000_000},
    {"around_line": 98_999_999},
]


def hwm_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    repo = tempfile.mkdtemp(prefix="peak-repo", dir=args.dir)
    try:
        with open(os.path.join(repo, "big.txt"), "wb") as f:
            f.write(b"\n" * 99_000_000)
        with open(os.path.join(repo, "small.py"), "w") as f:
            f.write("x = 1\n")
        peaks = {}
        answers = {}
        for _ in range(args.rounds):
            for case in CASES:
                for binary in args.binaries:
                    m = Mcp(os.path.abspath(binary), repo)
                    m.ready()
                    answer = m.tool("get_file_content", dict(case, path="big.txt"))
                    peak = hwm_kb(m.p.pid)
                    m.close()
                    key = json.dumps(case)
                    peaks.setdefault((key, binary), []).append(peak // 1024)
                    answers.setdefault(key, set()).add(answer)
        for case in CASES:
            key = json.dumps(case)
            row = "  ".join(f"{statistics.median(peaks[(key, b)]):6.0f}" for b in args.binaries)
            same = "same" if len(answers[key]) == 1 else "DIFFERENT"
            print(f"{key:56} peak MB {row}  answers {same}")
        return 0 if all(len(a) == 1 for a in answers.values()) else 1
    finally:
        shutil.rmtree(repo, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
