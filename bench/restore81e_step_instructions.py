#!/usr/bin/env python3
"""Instructions a restore spends in one function (its callees included), per
build, counted by callgrind: a count holds whatever load the machine is
under, where a restore's wall time on a shared machine does not. Each
binary is started under callgrind in a tree that holds a snapshot, with
collection on only inside FUNCTION (a callgrind --toggle-collect pattern,
e.g. '*read_ref_map_section*'), until search_symbols stops answering
"Index is ..."; the session then ends. The snapshot is kept, so every build
restores the same bytes (the tree must be a scratch copy holding one).

usage: restore81e_step_instructions.py TREE FUNCTION BINARY [BINARY...]"""
import os, re, subprocess, sys, tempfile, time

import mcp_stdio


def instructions(binary, tree, function):
    out = tempfile.NamedTemporaryFile(prefix="restore81e-cg", delete=False)
    out.close()
    wrapper = tempfile.NamedTemporaryFile("w", prefix="restore81e-vg", suffix=".sh", delete=False)
    wrapper.write(f"#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={out.name} "
                  f"'--toggle-collect={function}' {binary} \"$@\"\n")
    wrapper.close()
    os.chmod(wrapper.name, 0o755)
    try:
        session = mcp_stdio.Mcp(wrapper.name, tree)
        probe = {"name": "search_symbols", "arguments": {"query": "get"}}
        while session.send("tools/call", probe)["result"]["content"][0]["text"].startswith("Index is "):
            time.sleep(0.05)
        session.close()
        totals = subprocess.run(["callgrind_annotate", out.name], capture_output=True, text=True).stdout
        m = re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", totals)
        return int(m.group(1).replace(",", "")) if m else 0
    finally:
        os.unlink(wrapper.name)
        os.unlink(out.name)


def main():
    tree, function, binaries = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not os.path.exists(os.path.join(tree, ".tessarin", "index.bin")):
        sys.exit(f"{tree} holds no snapshot: start a session there first")
    for b in binaries:
        print(f"{b}: {instructions(b, tree, function) / 1e6:.1f}M instructions in {function}", flush=True)


if __name__ == "__main__":
    main()
