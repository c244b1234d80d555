"""A local session of the built server over stdio for the bench scripts: no
daemon, a home of its own (removed at close), one JSON-RPC message a line.
With cold=True the tree's snapshot goes first, so the session loads cold (a
snapshot another build left would keep that build's records)."""
import json, os, shutil, subprocess, tempfile, time


class Mcp:
    def __init__(self, binary, repo, cold=False):
        if cold:
            shutil.rmtree(os.path.join(repo, ".tessarin"), ignore_errors=True)
        self.home = tempfile.mkdtemp(prefix="bench-home")
        env = dict(os.environ, TESSARIN_HOME=self.home, HOME=self.home, TESSARIN_NO_DAEMON="1", SPDLOG_LEVEL="warn",
                   ASAN_OPTIONS="detect_leaks=0")
        env.pop("TESSARIN_AUTO_INDEX", None)
        self.p = subprocess.Popen([binary], cwd=repo, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.id = 0
        self.send("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
        self.p.stdin.flush()

    def send(self, method, params):
        self.id += 1
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method, "params": params}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError("eof")
            m = json.loads(line)
            if m.get("id") == self.id:
                return m

    def tool(self, name, args=None):
        m = self.send("tools/call", {"name": name, "arguments": args or {}})
        return m["result"]["content"][0]["text"] if "result" in m else "no result: " + json.dumps(m)

    # Until the index neither loads nor verifies what changed since a snapshot,
    # asked every `every` seconds (300 s at most).
    def ready(self, every=0.5):
        for _ in range(int(300 / every)):
            t = self.tool("health")
            if "Status: Loading" not in t and "verifying" not in t:
                return t
            time.sleep(every)

    def close(self):
        self.p.stdin.close()
        self.p.wait()
        shutil.rmtree(self.home, ignore_errors=True)
