"""A cold session of the server in a tree, for the xref81 scripts: no daemon,
a fresh home, and the tree's snapshot removed before and after, so every start
loads cold (the tree must be a scratch copy: the session writes into it)."""
import json, os, shutil, subprocess, tempfile

INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "xref81-bench", "version": "1"}}}


def start(binary, tree, stdout=subprocess.PIPE):
    home = tempfile.mkdtemp(prefix='xref81-home-')
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', TESSARIN_HOME=home, SPDLOG_LEVEL='info')
    p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=stdout,
                         stderr=subprocess.PIPE, text=True)
    p.home = home
    send(p, INITIALIZE)
    return p


def send(p, msg):
    p.stdin.write(json.dumps(msg) + '\n')
    p.stdin.flush()


def stop(p, tree):
    p.stdin.close()
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    shutil.rmtree(p.home, ignore_errors=True)
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
