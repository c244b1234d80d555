#!/usr/bin/env python3
# JavaScript and TypeScript find_dependents from outside against path
# resolution: every relative specifier of an import, export-from, dynamic
# import or require in the tree is resolved as Node and TypeScript do (the
# path itself, then with each extension, a ".js" that names a ".ts", then
# the folder's index file), which gives each file's true importers. For
# seeded targets with 1 to 60 such importers, the listed dependents are
# counted against them. Bare specifiers (packages) are not resolved, so a
# file that reaches the target only through its package name counts as
# listed by the tool alone.
#   bench/js_dependents_oracle.py BINARY TREE COUNT [SEED]
#   e.g. ... build/bench/tessarin /work/scratch/NAME/node_modules-copy 40
import sys, os, re, random, collections
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp
B, top, count = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3])
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 9
EXT=('.ts','.tsx','.js','.mjs','.cjs','.jsx','.mts','.cts')
files=set()
for d,dirs,names in os.walk(top):
    dirs[:]=[x for x in dirs if not x.startswith('.')]
    for n in names:
        if n.endswith(EXT): files.add(os.path.relpath(os.path.join(d,n),top))
SPEC=re.compile(r"""(?:\bfrom\s*|\bimport\s*\(?\s*|\brequire\s*\(\s*|\bexport\s+\*\s+from\s*)['"](\.{1,2}/[^'"]*)['"]""")
def resolve(frm, spec):
    base=os.path.normpath(os.path.join(os.path.dirname(frm), spec))
    cands=[base]+[base+e for e in EXT+('.d.ts',)]
    root,ext=os.path.splitext(base)
    if ext in ('.js','.mjs','.cjs','.jsx'):
        cands+=[root+e for e in ('.ts','.tsx','.d.ts','.mts','.cts')]
    cands+=[os.path.join(base,'index'+e) for e in EXT+('.d.ts',)]
    return [c for c in cands if c in files][:1]
truth=collections.defaultdict(set)
for f in files:
    try: text=open(os.path.join(top,f),errors='replace').read()
    except: continue
    for s in SPEC.findall(text):
        for t in resolve(f,s): truth[t].add(f)
targets=sorted(t for t in truth if not t.endswith('.d.ts') and 1<=len(truth[t])<=60); random.Random(seed).shuffle(targets)
m=Mcp(B,top,cold=True); m.ready()
st=collections.Counter()
for t in targets[:count]:
    out=m.tool("find_dependents",{"path":t,"compact":True,"limit":100})
    got={l.strip().split("  (")[0] for l in out.splitlines() if l.startswith("  ") and "  (" in l}
    want=truth[t]
    st['targets']+=1; st['agree']+=len(got&want); st['only tessarin']+=len(got-want); st['only resolution']+=len(want-got)
m.close(); print(dict(st))
