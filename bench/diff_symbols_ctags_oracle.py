#!/usr/bin/env python3
# diff_symbols from outside against Universal Ctags: a git copy of a tree
# gets one commit of random edits to methods of seeded files (one removed
# with its annotations and comments above it, one given a changed body, one
# copied above itself with a changed body, as an added overload), and the
# symbols the tool reports added, removed and modified per file are set
# against what ctags' ranges on both revisions give: per name, the texts only
# at the base and only at the head pair up as modified, the rest are removed
# or added. Only names that ctags tags with the kinds below are compared.
#   bench/diff_symbols_ctags_oracle.py BINARY TREE LANGUAGE FILES SEED
#   e.g. ... build/bench/tessarin /work/scratch/src/newtonsoft-json-6.0.8/Src csharp 40 7
# The copy goes to a temporary folder. Prints the files agreeing, and the
# names that differ with both sides' counts.
import collections, os, random, re, shutil, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ctags_json import file_tags
from mcp_stdio import Mcp

LANGUAGES = {
    "csharp": ((".cs",), "C#", {"method", "class", "interface", "struct", "enum"}),
    "java": ((".java",), "Java", {"method", "class", "interface", "enum"}),
    "go": ((".go",), "Go", {"func", "struct", "interface"}),
}
LEAD = re.compile(r"^\s*(@|\[|///|/\*\*|\*|//)")


def git(top, *args):
    subprocess.run(["git", "-c", "user.email=o@example.com", "-c", "user.name=o", *args], cwd=top, check=True,
                   capture_output=True)


def tags(path, language, kinds):
    out = []
    for t in file_tags(path, language, "+nKe"):
        if t.get("kind") in kinds and "end" in t:
            # An explicit interface method (IEnumerable.GetEnumerator) is
            # named by the method alone in the index.
            name = t["name"].rsplit(".", 1)[-1] if t["kind"] == "method" else t["name"]
            out.append((name, t["kind"], int(t["line"]), int(t["end"])))
    return out


def texts(path, language, kinds):
    lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
    per = collections.defaultdict(collections.Counter)
    for name, _, a, b in tags(path, language, kinds):
        per[name]["\n".join(lines[a - 1:b])] += 1
    return per


def truth(before, after):
    out = {}
    for name in set(before) | set(after):
        b, a = before.get(name, collections.Counter()), after.get(name, collections.Counter())
        only_b, only_a = sum((b - a).values()), sum((a - b).values())
        mod = min(only_b, only_a)
        out[name] = (only_a - mod, only_b - mod, mod)
    return out


def mutate(path, language, kinds, rnd):
    lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
    methods = [t for t in tags(path, language, kinds) if t[1] in ("method", "func") and t[3] > t[2] + 1]
    if len(methods) < 3:
        return False
    picks = rnd.sample(methods, 3)
    # Edits from the bottom up keep the lines above valid.
    edits = sorted(zip(picks, ["remove", "change", "overload"]), key=lambda x: -x[0][2])
    for (name, _, a, b), what in edits:
        # The annotations and comments above a method belong to it.
        start = a - 1
        while start > 0 and LEAD.match(lines[start - 1]):
            start -= 1
        if what == "remove":
            del lines[start:b]
        elif what == "change":
            lines.insert(b - 1, "        // changed by the oracle")
        else:
            body = lines[a - 1:b]
            body.insert(len(body) - 1, "        // an added overload")
            lines[start:start] = body
    open(path, "w", encoding="utf-8").write("\n".join(lines))
    return True


def reported(text):
    out, cur = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0, 0])), None
    for line in text.splitlines():
        m = re.match(r"^\u2500\u2500 (.+) \u2500\u2500$", line)
        if m:
            cur = m.group(1)
            continue
        m = re.match(r"^  ([+\-~]) (.+)$", line)
        if m and cur:
            out[cur][m.group(2)]["+-~".index(m.group(1))] += 1
    return out


def main():
    binary, tree, language, count, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    suffixes, ctags_language, kinds = LANGUAGES[language]
    work = tempfile.mkdtemp(prefix="diff-oracle")
    top = os.path.join(work, "t")
    shutil.copytree(tree, top, ignore=shutil.ignore_patterns(".git", ".tessarin"))
    git(top, "init", "-q", "-b", "main")
    git(top, "add", "-A")
    git(top, "commit", "-qm", "base")
    files = sorted(os.path.relpath(os.path.join(d, n), top) for d, _, ns in os.walk(top) if ".git" not in d
                   for n in ns if n.endswith(suffixes))
    rnd = random.Random(seed)
    rnd.shuffle(files)
    before, changed = {}, []
    for p in files:
        if len(changed) >= count:
            break
        full = os.path.join(top, p)
        base = texts(full, ctags_language, kinds)
        if mutate(full, ctags_language, kinds, rnd):
            before[p] = base
            changed.append(p)
    git(top, "checkout", "-qb", "edits")
    git(top, "commit", "-qam", "edits")
    m = Mcp(binary, top, cold=True)
    m.ready()
    got = reported(m.tool("diff_symbols", {"base": "main", "max_tokens": 10000000}))
    m.close()
    agree, differ = 0, 0
    for p in sorted(changed):
        want = truth(before[p], texts(os.path.join(top, p), ctags_language, kinds))
        bad = [(n, w, tuple(got[p][n])) for n, w in sorted(want.items()) if tuple(got[p][n]) != w]
        if bad:
            differ += 1
            for n, w, g in bad[:4]:
                print(f"  {p} {n}: ctags +{w[0]} -{w[1]} ~{w[2]}, tessarin +{g[0]} -{g[1]} ~{g[2]}")
        else:
            agree += 1
    shutil.rmtree(work, ignore_errors=True)
    print(f"{language}: {len(changed)} files edited, agree {agree}, differ {differ}")


if __name__ == "__main__":
    main()
