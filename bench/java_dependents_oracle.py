#!/usr/bin/env python3
# Java find_dependents from outside against a reading of the imports: for a
# seeded sample of classes under src/main/java, a file depends on the class
# when its code (comments and strings blanked) uses the class's simple name
# outside its import and package lines and either imports the class by its
# full name (or its package with a wildcard), lives in the same package, or
# writes the fully qualified name; an exact import counts even without a
# use. Listed files are set against that; targets with more than 100
# dependents are left out.
#   bench/java_dependents_oracle.py BINARY TREE COUNT SEED
import os, random, re, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp
binary, top, n, seed = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
files = []
for d, dirs, names in os.walk(top):
    dirs[:] = [x for x in dirs if not x.startswith(".")]
    files += [os.path.relpath(os.path.join(d, x), top) for x in names if x.endswith(".java")]
files.sort()
src = {}
def code(p):
    if p not in src:
        t = open(os.path.join(top, p), errors="replace").read()
        t = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), t, flags=re.S)
        t = re.sub(r"//[^\n]*", "", t)
        t = re.sub(r'"(\\.|[^"\\\n])*"', '""', t)
        src[p] = t
    return src[p]
def pkg(p):
    m = re.search(r"^\s*package\s+([\w.]+)\s*;", code(p), re.M)
    return m.group(1) if m else ""
targets = [f for f in files if "/src/main/java/" in f]
random.Random(seed).shuffle(targets)
m = Mcp(binary, top, cold=True)
m.ready()
agree = only_tool = only_oracle = 0
for t in targets[:n]:
    name = os.path.basename(t)[:-5]
    p = pkg(t)
    fq = p + "." + name
    want = set()
    for f in files:
        if f == t: continue
        c = code(f)
        if not re.search(r"\b" + re.escape(name) + r"\b", c): continue
        if re.search(r"^\s*import\s+(static\s+)?" + re.escape(fq) + r"\s*[;.]", c, re.M) or \
           (pkg(f) == p) or re.search(r"^\s*import\s+" + re.escape(p) + r"\.\*\s*;", c, re.M) or \
           re.search(r"\b" + re.escape(fq) + r"\b", c):
            # a use of the simple name outside import lines, or the fully qualified name
            body = re.sub(r"^\s*(import|package)\s[^\n]*", "", c, flags=re.M)
            if re.search(r"\b" + re.escape(name) + r"\b", body) or re.search(r"^\s*import\s+(static\s+)?" + re.escape(fq) + r"\s*[;.]", c, re.M):
                want.add(f)
    text = m.tool("find_dependents", {"path": t, "limit": 100, "max_per_file": 1})
    head = re.match(r"File-level dependency graph: (\d+)", text)
    if head and int(head.group(1)) > 100: continue
    got = {l.strip() for l in text.splitlines()[2:] if l.endswith(".java") and not l[0].isspace()}
    agree += len(got & want); only_tool += len(got - want); only_oracle += len(want - got)
    for f in sorted(got - want)[:3]: print("  only tool", t, f)
    for f in sorted(want - got)[:3]: print("  only oracle", t, f)
m.close()
print("agree", agree, "only tool", only_tool, "only oracle", only_oracle)
