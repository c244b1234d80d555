#!/usr/bin/env python3
# search_text from outside against ripgrep on a real tree: each query is run
# through the built binary (tests, vendor, generated and personal tooling
# included, every match shown) and through `rg` with the same meaning
# (literal or regex, case, whole word, globs), and the matched lines are
# compared as path:line sets. rg reads what git would: hidden files and
# ignored ones are left out, as the index leaves them out; rg's lines in files
# the index does not admit (by language) are counted apart.
#   bench/search_text_rg_oracle.py BINARY TREE QUERIES.json
# QUERIES.json: a list of {"query": ..., "regex": bool, "case_sensitive":
# bool, "whole_word": bool, "glob": "...", "exclude_glob": "...",
# "path_prefix": "..."}; a missing key is the tool's default (literal
# queries ignore case, regexes do not). Prints, per query, the counts
# agreeing and differing and a few of the lines that differ.
import json, os, re, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp

MATCH_RE = re.compile(r"^\s+(?:> )?(\d+): ")


def tool_lines(text, top):
    out, cur = set(), None
    for line in text.splitlines():
        if line and not line[0].isspace():
            cur = line.strip() if os.path.isfile(os.path.join(top, line.strip())) else None
            continue
        m = MATCH_RE.match(line)
        if m and cur:
            out.add(f"{cur}:{m.group(1)}")
    return out


def rg_lines(q, top):
    args = ["rg", "-n", "--no-heading", "--with-filename", "--color", "never"]
    regex = q.get("regex", False)
    if not regex:
        args.append("-F")
    if q.get("case_sensitive", regex):
        args.append("-s")
    else:
        args.append("-i")
    if q.get("whole_word"):
        args.append("-w")
    # The tool's globs match the whole relative path ("*.rs" is a top-level
    # file); rg's match a name at any depth unless they hold a "/".
    anchor = lambda g: g if g.startswith("/") else "/" + g
    if q.get("glob"):
        args += ["-g", anchor(q["glob"])]
    if q.get("exclude_glob"):
        args += ["-g", "!" + anchor(q["exclude_glob"])]
    args += ["-e", q["query"], "--", q.get("path_prefix") or "."]
    r = subprocess.run(args, cwd=top, capture_output=True, text=True, errors="replace")
    out = set()
    for line in r.stdout.splitlines():
        m = re.match(r"^(?:\./)?(.+?):(\d+):", line)
        if m:
            out.add(f"{m.group(1)}:{m.group(2)}")
    return out


def main():
    binary, top, queries = sys.argv[1], os.path.realpath(sys.argv[2]), json.load(open(sys.argv[3]))
    m = Mcp(binary, top, cold=True)
    m.ready()
    # rg is held to the files the index admits (by language); what it finds
    # elsewhere is counted apart.
    every_file = dict(query=".", regex=True, limit=1000000, max_per_file=1, include_tests=True, include_vendor=True,
                      include_generated=True, include_personal_tooling=True)
    indexed = {x.rsplit(":", 1)[0] for x in tool_lines(m.tool("search_text", every_file), top)}
    print(f"indexed files listed: {len(indexed)}")
    agree_q = 0
    for q in queries:
        args = {k: v for k, v in q.items()}
        args.update(limit=100000, max_per_file=100000, include_tests=True, include_vendor=True,
                    include_generated=True, include_personal_tooling=True)
        text = m.tool("search_text", args)
        got, every = tool_lines(text, top), rg_lines(q, top)
        want = {x for x in every if x.rsplit(":", 1)[0] in indexed}
        # An answer cut by its output budget says so: then its head's count
        # is what can be compared.
        if "[truncated] Truncated at" in text:
            head = re.match(r"(\d+) matches? in (\d+) files?", text)
            count = int(head.group(1)) if head else -1
            agree_q += count == len(want)
            print(f"{json.dumps(q)}: answer cut by its budget; rg {len(want)} lines, tessarin counts {count}; "
                  f"the {len(got)} lines shown: {len(got - want)} not rg's")
            continue
        only_tool, only_rg = sorted(got - want), sorted(want - got)
        agree_q += not only_tool and not only_rg
        print(f"{json.dumps(q)}: rg {len(want)} (+{len(every) - len(want)} in files not indexed), "
              f"tessarin {len(got)}, agree {len(got & want)}, only tessarin {len(only_tool)}, only rg {len(only_rg)}")
        for x in only_tool[:4]:
            print("    only tessarin", x)
        for x in only_rg[:4]:
            print("    only rg", x)
        if not got and not want:
            print("    ", text.splitlines()[:2])
    m.close()
    print(f"queries agreeing whole: {agree_q} of {len(queries)}")


if __name__ == "__main__":
    main()
