#!/usr/bin/env python3
"""Answers of two builds over stdio after a restore, byte for byte, on a real
tree that holds a snapshot (a scratch copy: the sessions rewrite it as they
end). Each binary is started in the tree (no daemon, a fresh home), waits
until search_symbols stops answering "Index is ...", and answers the same
calls as xref81_stdio_compare.py's (names and files taken from the tree's own
code) and a few broad symbol searches. Prints the calls that answer
differently and exits 1 on any.

usage: restore81b_restored_answers.py OLD_BINARY NEW_BINARY NAMES TREE"""
import json, os, sys, time

import mcp_stdio
import xref81_stdio_compare

BROAD = ('get', 'Ser', 'abstract', 'handler', 'xml', 'Ab')


def restored_answers(binary, tree, requests):
    session = mcp_stdio.Mcp(binary, tree)
    probe = {"name": "search_symbols", "arguments": {"query": "get"}}
    while session.send("tools/call", probe)["result"]["content"][0]["text"].startswith("Index is "):
        time.sleep(0.002)
    got = []
    for tool, args in requests:
        d = session.send("tools/call", {"name": tool, "arguments": args})
        got.append(json.dumps(d.get('result', d.get('error')), sort_keys=True))
    session.close()
    return got


def main():
    old, new, count, tree = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if not os.path.exists(os.path.join(tree, ".tessarin", "index.bin")):
        sys.exit(f"{tree} holds no snapshot: start a session there first")
    paths, names = xref81_stdio_compare.sample(tree, count)
    requests = xref81_stdio_compare.calls(paths, names) + [('search_symbols', {'query': q}) for q in BROAD]
    a, b = restored_answers(old, tree, requests), restored_answers(new, tree, requests)
    differing = [r for r, x, y in zip(requests, a, b) if x != y]
    print(f"{tree}: {len(requests)} calls after a restore, {len(differing)} answer differently")
    for r in differing[:10]:
        print("  ", r)
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
