"""From outside, with built binaries: replace_symbol_body on a generated ~2 MB
Java file of 6,500 methods through a local stdio session, and the time until
an outside write of that file (a temporary renamed over it) shows in
search_text, polled every 10 ms. Each binary runs in turn, round after round
(interleaved), each in a fresh copy of the file; medians per binary.

  python3 bench/edit81_large_file.py SCRATCH BINARY [BINARY...] [--rounds N]

SCRATCH is a folder the script may fill and remove. The floor of one edit
(read, splice, write a temporary, fsync, rename) is taken in the same rounds.
"""
import argparse, json, os, shutil, subprocess, statistics, tempfile, time

METHODS = 6500


def large_java():
    parts = ["package bench;\n\nimport java.util.List;\n\npublic class Large {\n"]
    for i in range(METHODS):
        parts.append(("    /** Adds {0} to the value. */\n"
                      "    public int method{0}(int value, List<String> names) {{\n"
                      "        int total = value + {0};\n"
                      "        for (String n : names) {{ total += n.length() * {1}; }}\n"
                      "        if (total > {2}) {{ return helper(total, \"m{0}\"); }}\n"
                      "        return total - {1};\n"
                      "    }}\n\n").format(i, i % 13, i * 7))
    parts.append("    private int helper(int v, String s) { return v + s.length(); }\n}\n")
    return "".join(parts)


class Session:
    def __init__(self, binary, root):
        self.home = tempfile.mkdtemp(prefix="edit81-home-")
        env = dict(os.environ, TESSARIN_NO_DAEMON="1", TESSARIN_HOME=self.home)
        self.p = subprocess.Popen([binary], cwd=root, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.next_id = 1
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "edit81-bench", "version": "1"}}})
        self.p.stdout.readline()
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        for _ in range(400):
            if "Ready" in self.call("health", {}):
                break
            time.sleep(0.05)

    def send(self, msg):
        self.p.stdin.write(json.dumps(msg) + "\n")
        self.p.stdin.flush()

    def call(self, name, args):
        i = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": args}})
        while True:
            line = json.loads(self.p.stdout.readline())
            if line.get("id") == i:
                return json.dumps(line)

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def floor_ms(path, old, new):
    t = time.perf_counter()
    with open(path) as f:
        text = f.read()
    text = text.replace(old, new, 1)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, text.encode())
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, path)
    return (time.perf_counter() - t) * 1000


def one_round(binary, scratch, java, edits, r):
    root = os.path.join(scratch, "tree")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "src"))
    path = os.path.join(root, "src/Large.java")
    with open(path, "w") as f:
        f.write(java)
    s = Session(binary, root)
    edit, floor, seen = [], [], []
    try:
        for k in range(edits):
            m = (r * 977 + k * 2311) % METHODS
            body = ("public int method%d(int value, List<String> names) {\n        return value + %d;\n    }"
                    % (m, k))
            t = time.perf_counter()
            a = s.call("replace_symbol_body", {"path": "src/Large.java", "name": "method%d" % m, "new_body": body})
            edit.append((time.perf_counter() - t) * 1000)
            if "replaced" not in a:
                raise SystemExit(a[:300])
            shutil.copy(path, os.path.join(scratch, "floor.java"))
            floor.append(floor_ms(os.path.join(scratch, "floor.java"), "return value + %d;" % k, "return value + 0;"))
        time.sleep(1.0)
        for k in range(3):
            with open(path) as f:
                text = f.read()
            token = "outsidetoken%dx%dx%d" % (os.getpid(), r, k)
            at = text.find("return total - ", len(text) // 3 + k * 20000)
            text = text[:at] + "int %s = 1; " % token + text[at:]
            t = time.perf_counter()
            with open(path + ".tmp", "w") as f:
                f.write(text)
            os.rename(path + ".tmp", path)
            while True:
                answer = s.call("search_text", {"query": token})
                if token in answer and "No matches" not in answer:
                    break
                if time.perf_counter() - t > 30:
                    break
                time.sleep(0.01)
            seen.append((time.perf_counter() - t) * 1000)
            time.sleep(1.0)
    finally:
        s.close()
    return edit, floor, seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scratch")
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--edits", type=int, default=8)
    a = ap.parse_args()
    os.makedirs(a.scratch, exist_ok=True)
    java = large_java()
    got = {b: {"edit": [], "floor": [], "seen": []} for b in a.binaries}
    for r in range(a.rounds):
        for b in a.binaries:
            edit, floor, seen = one_round(b, a.scratch, java, a.edits, r)
            got[b]["edit"] += edit
            got[b]["floor"] += floor
            got[b]["seen"] += seen
    print("file %.2f MB, %d methods, %d rounds" % (len(java) / 1e6, METHODS, a.rounds))
    for b in a.binaries:
        g = got[b]
        print("%s: edit p50 %.0f ms (max %.0f), floor p50 %.1f ms, outside write seen p50 %.0f ms (max %.0f)" % (
            b, statistics.median(g["edit"]), max(g["edit"]), statistics.median(g["floor"]),
            statistics.median(g["seen"]), max(g["seen"])))
    shutil.rmtree(os.path.join(a.scratch, "tree"), ignore_errors=True)


if __name__ == "__main__":
    main()
