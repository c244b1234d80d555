#!/usr/bin/env python3
# Selector-mode recall of find_references from outside: for 50 random
# functions of a tree (ctags definitions, fixed seed), the calls the name mode
# lists that an independent oracle binds to the function (C: include
# resolution; Python: ast imports and re-exports; Rust: use lines, paths and
# crates), and how many of those the selector mode (path + symbol_line)
# keeps. Run against two binaries in the same session to compare them:
#   ctags -R --output-format=json --fields=+nKS -f TREE.tags TREE
#   bench/selector_recall.py BINARY TREE c|python|rust SEED
import os, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp
import sys, json, random, re, os, ast
binary, repo, lang, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
tags = [json.loads(l) for l in open(repo.rstrip("/") + ".tags") if '"_type": "tag"' in l]
root = repo
def read(p):
    try: return open(os.path.join(root, p), encoding="utf-8", errors="replace").read()
    except OSError: return ""
defs = {}  # name -> [tag]
for t in tags:
    t["path"] = t["path"][2:] if t["path"].startswith("./") else t["path"]
    if t["kind"] in ("function", "method", "member"):
        defs.setdefault(t["name"], []).append(t)
def parse_compact(text):
    out = []; cur = None
    for l in text.splitlines():
        if l.startswith("  :") and cur:
            out.append((cur, int(l[3:].split()[0])))
        elif l and not l.startswith(" ") and not l.startswith("Note") and not l.startswith("...") and " references" not in l and not l.startswith("Trust") and not l.startswith("Scope") and not l.startswith("Evidence") and not l.startswith("No "):
            cur = l.strip()
    return set(out)
def completeness(t):
    for l in t.splitlines()[:6]:
        if l.startswith("Completeness: "): return l.split(": ", 1)[1].split(";")[0]
        if l.startswith("Trust: "): return l.rsplit("| ", 1)[1].split(";")[0]
    return "none:" + t[:30]
# ---- oracles
inc_re = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
inc_cache = {}
all_files = set()
for d, _, fs in os.walk(root):
    if ".tessarin" in d: continue
    for f in fs: all_files.add(os.path.relpath(os.path.join(d, f), root))
by_base = {}
for f in all_files: by_base.setdefault(os.path.basename(f), []).append(f)
def resolve_inc(frm, h):
    c = os.path.normpath(os.path.join(os.path.dirname(frm), h))
    if c in all_files: return c
    cands = [f for f in by_base.get(os.path.basename(h), []) if f.endswith("/" + h) or f == h]
    # the same top folder first (deps/x vs src)
    top = frm.split("/")[0]
    same = [f for f in cands if f.split("/")[0] == top and (top != "deps" or f.split("/")[1] == frm.split("/")[1])]
    return (same or cands or [None])[0]
def includes(frm):
    if frm in inc_cache: return inc_cache[frm]
    inc_cache[frm] = set()
    seen = set(); stack = [frm]
    while stack:
        f = stack.pop()
        for h in inc_re.findall(read(f)):
            r = resolve_inc(f, h)
            if r and r not in seen: seen.add(r); stack.append(r)
    inc_cache[frm] = seen
    return seen
def declares(f, name):
    return re.search(r'\b' + re.escape(name) + r'\s*\(', read(f)) is not None and re.search(r'^[A-Za-z_][\w \t\*]*\b' + re.escape(name) + r'\s*\([^;{]*\)\s*;', read(f), re.M) is not None
def c_resolves(target, site):
    name = target["name"]; tp = target["path"]; f = site[0]
    if f == tp: return True
    own = [d for d in defs.get(name, []) if d["path"] == f]
    if own: return False
    static = "static" in target.get("pattern", "").split("(")[0]
    if static: return tp in includes(f)  # a header's static inline
    others = [d for d in defs.get(name, []) if d is not target]
    if not others: return True
    inc = includes(f)
    if tp in inc: return True
    base = os.path.splitext(tp)[0]
    for h in inc | {f}:
        if (h.endswith(".h") and declares(h, name)) or h == f and declares(f, name):
            # the declaring header belongs to the target's program, not another's
            if h.split("/")[:2] == tp.split("/")[:2] or os.path.splitext(h)[0] == base or h.split("/")[0] == tp.split("/")[0] == "src": return True
    return False
def py_module(p):
    m = p[:-3].replace("/", ".")
    return m[:-9] if m.endswith(".__init__") else m
def py_imports(f):
    try: tree = ast.parse(read(f))
    except SyntaxError: return {}, {}
    mods, names = {}, {}
    pkg = py_module(f).rsplit(".", 1)[0] if not f.endswith("__init__.py") else py_module(f)
    for n in ast.walk(tree):
        if isinstance(n, ast.Import):
            for a in n.names: mods[a.asname or a.name.split(".")[0]] = a.name if a.asname else a.name.split(".")[0]
        elif isinstance(n, ast.ImportFrom):
            base = n.module or ""
            if n.level:
                parts = pkg.split(".")
                parts = parts[:len(parts) - (n.level - 1)] if n.level > 1 else parts
                base = ".".join(parts + ([n.module] if n.module else []))
            for a in n.names:
                names[a.asname or a.name] = base + "." + a.name
    return mods, names
def py_reexports(mod):
    # names a package __init__ binds from its modules
    p = mod.replace(".", "/") + "/__init__.py"
    return py_imports(p)[1] if p in all_files else {}
def py_resolves(target, site):
    name = target["name"]; tp = target["path"]; f, line = site
    mod = py_module(tp)
    method = target.get("scope") is not None and target.get("scopeKind") == "class"
    others = [d for d in defs.get(name, []) if d is not target]
    try: tree = ast.parse(read(f))
    except SyntaxError: return False
    calls = [n for n in ast.walk(tree) if isinstance(n, ast.Call) and getattr(n.func, "lineno", n.lineno) <= line <= (n.func.end_lineno or n.lineno) and ((isinstance(n.func, ast.Name) and n.func.id == name) or (isinstance(n.func, ast.Attribute) and n.func.attr == name))]
    if not calls: return False
    mods, names = py_imports(f)
    def full(dotted):
        hd = dotted.split(".")[0]
        if hd in mods: return mods[hd] + dotted[len(hd):]
        if hd in names: return names[hd] + dotted[len(hd):]
        return dotted
    def reaches(fullname):
        if fullname == mod + "." + name: return True
        head, _, last = fullname.rpartition(".")
        re_ = py_reexports(head)
        return last in re_ and reaches(re_[last]) if re_.get(last) != fullname else False
    for c in calls:
        fn = c.func
        if isinstance(fn, ast.Name):
            if f == tp and not method: return True
            if name in names and reaches(names[name]): return True
            if not others and not method: return True
        else:
            v = fn.value
            if isinstance(v, ast.Name) and v.id in ("self", "cls"):
                if method and (f == tp or not others): return True
                continue
            dotted = []
            while isinstance(v, ast.Attribute): dotted.insert(0, v.attr); v = v.value
            if isinstance(v, ast.Name) and (v.id in mods or v.id in names):
                if not method and reaches(full(".".join([v.id] + dotted)) + "." + name): return True
                continue
            if not others: return True
    return False
rs_fn = {}
EXTERNAL = {"std", "core", "alloc"}
for d, _, fs in os.walk(root):
    if "Cargo.toml" in fs:
        EXTERNAL |= {x.replace("-", "_") for x in re.findall(r'\[(?:[^\]]*\.)?(?:dev-|build-)?dependencies\.([A-Za-z0-9_-]+)\]', open(os.path.join(d, "Cargo.toml")).read())}
EXTERNAL -= {"tokio", "tokio_util", "tokio_macros"}
MODULES = set()
for d, dirs, fs in os.walk(root):
    if "/src" in d:
        MODULES |= set(dirs) | {os.path.splitext(f)[0] for f in fs if f.endswith(".rs")}
def external(seg, text):
    if seg in ("crate", "self", "super", "Self") or seg.startswith("tokio"): return False
    if seg in EXTERNAL or seg in ("futures", "loom", "mockall", "tokio_test", "tokio_stream"): return True
    if seg in MODULES: return False
    bound = any(re.search(r'\b' + seg + r'\b', x) for x in text if re.match(r'\s*(pub(\([^)]*\))?\s+)?use\s', x))
    return not bound and seg[:1].islower()
def rs_resolves(target, site):
    name = target["name"]; tp = target["path"]; f, line = site
    others = [d for d in defs.get(name, []) if d is not target]
    text = read(f).splitlines()
    l = text[line - 1] if line - 1 < len(text) else ""
    m0 = re.search(r'((?:\w+::)+)' + name + r'\b', l)
    if m0 and external(m0.group(1).split("::")[0], read(f).splitlines()): return False
    naming0 = [x for x in text if re.match(r'\s*(pub(\([^)]*\))?\s+)?use\s', x) and re.search(r'\b' + name + r'\b', x)]
    if not m0 and naming0 and all(external(re.match(r'\s*(pub(\([^)]*\))?\s+)?use\s+(::)?(\w+)', x).group(4), text) for x in naming0): return False
    if not others: return True
    if f == tp and not m0: return ("." + name) not in l or target.get("scopeKind") in ("implementation", "interface")
    stem = os.path.splitext(os.path.basename(tp))[0]
    if stem == "mod": stem = os.path.basename(os.path.dirname(tp))
    m = re.search(r'((?:\w+::)+)' + name + r'\b', l)
    uses = "\n".join(x for x in text if re.match(r'\s*(pub(\([^)]*\))?\s+)?use\s', x) or "::{" in x or x.strip().startswith(("self::", "crate::", "super::")))
    if m:
        q = m.group(1).rstrip(":").split("::")
        if stem in q or any(reexports(tp, seg) for seg in q): return True
        return False
    if ("." + name) in l: return False  # a method on an unknown receiver
    naming = [x for x in text if re.match(r'\s*(pub(\([^)]*\))?\s+)?use\s', x) and re.search(r'\b' + name + r'\b', x)]
    if naming and all(re.match(r'\s*(pub(\([^)]*\))?\s+)?use\s+(::)?(\w+)', x).group(4) in EXTERNAL | {"futures", "loom", "mockall", "tokio_test", "tokio_stream"} for x in naming): return False
    return re.search(r'\b' + name + r'\b', uses) is not None and (stem in uses or any(reexports(tp, s) for s in re.findall(r'\w+', uses)))
def reexports(tp, module):
    # a mod.rs/<module>.rs that publicly uses the target's module
    stem = os.path.splitext(os.path.basename(tp))[0]
    for cand in (os.path.join(os.path.dirname(tp), "mod.rs"),):
        if os.path.basename(os.path.dirname(tp)) == module and re.search(r'pub(\([^)]*\))?\s+use\s+(self::)?' + stem + r'::', read(cand)): return True
    return False
oracle = {"c": c_resolves, "python": py_resolves, "rust": rs_resolves}[lang]
m = Mcp(binary, repo); m.ready()
rng = random.Random(seed)
names = sorted(defs)
rng.shuffle(names)
picked = 0; tot_res = tot_kept = 0; rows = []; skipped = []
for n in names:
    if picked == 50: break
    if len(n) < 3: continue
    t = rng.choice(defs[n])
    big = {"compact": True, "limit": 2000, "max_per_file": 2000, "max_tokens": 400000, "kind": "call"}
    name_sites = parse_compact(m.tool("find_references", dict(big, name=n)))
    if not name_sites: continue
    resolved = {s for s in name_sites if oracle(t, s)}
    if not resolved: continue
    picked += 1
    sel = m.tool("find_references", dict(big, name=n, path=t["path"], symbol_line=t["line"]))
    for back in (1, 2, 3):  # the index starts a symbol at its decorators or attributes
        if not sel.startswith("Symbol not found"): break
        sel = m.tool("find_references", dict(big, name=n, path=t["path"], symbol_line=t["line"] - back))
    if sel.startswith("Symbol not found") or sel.startswith("Ambiguous symbol selector"):
        skipped.append(n); picked -= 1; continue_flag = True
    else:
        continue_flag = False
    sel_sites = parse_compact(sel)
    if continue_flag: continue
    kept = resolved & sel_sites
    tot_res += len(resolved); tot_kept += len(kept)
    full = "full for current scope" in sel and not "partial" in sel
    rows.append((n, t["path"], t["line"], len(name_sites), len(resolved), len(kept), len(sel_sites), completeness(sel), sorted(resolved - sel_sites)[:4]))
for r in rows: print(*r, sep="\t")
print("skipped (not a symbol of the index):", skipped)
print(f"RECALL {lang}: {tot_kept}/{tot_res} = {tot_kept / max(tot_res, 1):.3f}; functions={picked}; all-recalled={sum(1 for r in rows if r[4]==r[5])}; misses-said-full={sum(1 for r in rows if r[4]!=r[5] and r[7]=='full')}")
m.close()
