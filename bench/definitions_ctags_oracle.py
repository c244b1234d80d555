#!/usr/bin/env python3
# Definitions from outside against Universal Ctags: for a seeded sample of a
# tree's files of one language, the outline get_file_context gives (name,
# kind word, line range) is set against `ctags --output-format=json` limited
# to the kinds the index records for that language. A definition agrees when
# a symbol of the same name and mapped kind has a range holding ctags' line
# (ctags names the line of the name, the index the node's first line, so a
# typedef's or a decorated method's lines differ in the same definition).
#   bench/definitions_ctags_oracle.py BINARY TREE LANGUAGE COUNT SEED
#   e.g. ... build/bench/tessarin redis c 200 7
# Prints the counts agreeing, only in ctags, only in the index, and a few of
# each, per kind.
import collections, os, random, re, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ctags_json import file_tags
from mcp_stdio import Mcp

# language -> (file suffixes, ctags language, {ctags kind: the outline's kind
# word}); the outline writes methods "fn" and variables "let".
LANGUAGES = {
    "c": ((".c", ".h"), "C", {"function": "fn", "typedef": "type", "enumerator": "const", "struct": "struct",
                              "enum": "enum"}),
    "java": ((".java",), "Java", {"class": "class", "interface": "interface", "method": "fn", "enum": "enum",
                                  "annotation": "interface", "field": "let"}),
    "go": ((".go",), "Go", {"func": "fn", "struct": "struct", "interface": "interface", "type": "type",
                            "talias": "type", "const": "const", "var": "let"}),
    "python": ((".py",), "Python", {"class": "class", "function": "fn", "member": "fn"}),
    "javascript": ((".js", ".mjs", ".cjs"), "JavaScript", {"function": "fn", "class": "class", "method": "fn"}),
}

OUTLINE_RE = re.compile(r"^\s+(\S+)\s+(\S+)\s+L(\d+)-(\d+)\s*$")


def ctags(top, path, language, kinds):
    out = []
    for t in file_tags(path, language, "+nK", cwd=top):
        if t.get("kind") not in kinds or kinds[t["kind"]] is None:
            continue
        if t["name"].startswith("__anon"):
            continue
        out.append((t["name"], kinds[t["kind"]], int(t["line"])))
    return out


def outline(text):
    out = []
    for line in text.splitlines():
        m = OUTLINE_RE.match(line)
        if m:
            out.append((m.group(2), m.group(1), int(m.group(3)), int(m.group(4))))
    return out


def main():
    binary, top, language, count, seed = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3], int(sys.argv[4]), \
        int(sys.argv[5])
    suffixes, ctags_language, kinds = LANGUAGES[language]
    files = []
    for d, dirs, names in os.walk(top):
        dirs[:] = [x for x in dirs if not x.startswith(".")]
        files += [os.path.relpath(os.path.join(d, n), top) for n in names if n.endswith(suffixes)]
    files.sort()
    random.Random(seed).shuffle(files)
    m = Mcp(binary, top, cold=True)
    m.ready()
    stats = collections.Counter()
    shown = collections.Counter()
    asked = 0
    for path in files:
        if asked >= count:
            break
        text = m.tool("get_file_context", {"path": path, "sections": ["outline"], "max_tokens": 1000000})
        if "symbols," not in text:
            continue
        # An outline cut short by its budget says so; such a file is left out.
        if "symbols due to budget" in text:
            stats["files left out (outline cut by budget)"] += 1
            continue
        asked += 1
        ours = outline(text)
        theirs = ctags(top, path, ctags_language, kinds)
        used = set()
        for name, kind, line in theirs:
            hit = next((i for i, s in enumerate(ours) if i not in used and s[0] == name and s[1] == kind
                        and s[2] <= line <= s[3]), None)
            if hit is None:
                stats["only ctags " + kind] += 1
                if shown["c" + kind] < 6:
                    shown["c" + kind] += 1
                    print(f"  only ctags  {path}:{line} {kind} {name}")
            else:
                used.add(hit)
                stats["agree " + kind] += 1
        for i, (name, kind, a, b) in enumerate(ours):
            if i in used or kind not in kinds.values():
                continue
            stats["only index " + kind] += 1
            if shown["i" + kind] < 6:
                shown["i" + kind] += 1
                print(f"  only index  {path}:{a}-{b} {kind} {name}")
    m.close()
    print(f"{language}: {asked} files")
    for k in sorted(stats):
        print(f"  {k}: {stats[k]}")


if __name__ == "__main__":
    main()
