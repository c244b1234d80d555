#!/usr/bin/env python3
# Rust find_dependents from outside against a resolution of its own: the
# module tree from each crate root (mod declarations, #[path], inline mods),
# every use path and every path written in code, attributes and macro bodies
# included ($crate read as the defining crate), resolved through crate::,
# self::, super::, the crates a Cargo.toml names, the names a module's uses
# bind and its globs, re-exports followed up to two hops. A file depends on
# another when one of its paths lands in it (the module file, or a file a
# re-export leads to) or when it declares it as a module; a module declared
# twice under one name (cfg alternatives) counts as each of its files. For
# 50 random files per crate folder and seed, the listed dependents are
# scored against that.
#   bench/rust_dependents_oracle.py BINARY TREE SEED CRATE_DIR...
#   e.g. ... build/bench/tessarin tok 79 tokio-1.24.2 tokio-util-0.7.3
# Targets with more listed dependents than one answer shows (100) are left
# out and counted.
import json, os, random, re, subprocess, sys, tempfile, time, shutil

# ---------------------------------------------------------------- the text
def strip(text):
    """Comments, strings and chars become spaces; offsets and lines stay."""
    out = list(text)
    i, n = 0, len(text)
    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n": out[k] = " "
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j); i = j
        elif text.startswith("/*", i):
            depth, j = 1, i + 2
            while j < n and depth:
                if text.startswith("/*", j): depth += 1; j += 2
                elif text.startswith("*/", j): depth -= 1; j += 2
                else: j += 1
            blank(i, j); i = j
        elif c == "r" and re.match(r'r#*"', text[i:i + 10]) and (i == 0 or not (text[i-1].isalnum() or text[i-1] == "_")):
            m = re.match(r'r(#*)"', text[i:])
            end = text.find('"' + m.group(1), i + len(m.group(0)))
            j = n if end < 0 else end + 1 + len(m.group(1))
            blank(i, j); i = j
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            blank(i, j + 1); i = j + 1
        elif c == "'":
            m = re.match(r"'(\\.[^']*|[^\\'])'", text[i:i + 12])
            if m: blank(i, i + len(m.group(0))); i += len(m.group(0))
            else: i += 1
        else:
            i += 1
    return "".join(out)

def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f: return f.read()
    except OSError: return ""

def braces(s):
    match, stack = {}, []
    for i, c in enumerate(s):
        if c == "{": stack.append(i)
        elif c == "}" and stack: match[stack.pop()] = i
    return match

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
ITEM_RE = re.compile(r"\b(?:fn|struct|enum|trait|type|const|static|union|mod)\s+(" + IDENT + ")")
MACRO_RE = re.compile(r"\bmacro_rules!\s*(" + IDENT + ")")
MOD_RE = re.compile(r"((?:#\[[^\]]*\]\s*)*)(?:pub(?:\([^)]*\))?\s+)?mod\s+(" + IDENT + r")\s*([;{])")
USE_RE = re.compile(r"\b(pub(?:\([^)]*\))?\s+)?use\s+([^;]+);")
PATH_RE = re.compile(r"(?:\$crate\s*::\s*)?" + IDENT + r"(?:\s*::\s*" + IDENT + r")*")
PATH_ATTR_RE = re.compile(r'#\[\s*(?:cfg_attr\([^\]]*?)?\bpath\s*=\s*"([^"]+)"')

def expand_use(tree):
    tree = re.sub(r"\s+", " ", tree).strip()
    out = []
    def go(prefix, t):
        t = t.strip()
        if not t: return
        o = t.find("{")
        if o < 0:
            name, _, alias = t.partition(" as ")
            name = name.strip()
            p = prefix + "::" + name if prefix else name
            if name == "self": p = prefix
            out.append((p, alias.strip() or None))
            return
        head = t[:o].strip().rstrip(":").strip()
        inner = t[o + 1:t.rfind("}")]
        pre = prefix + "::" + head if prefix and head else (prefix or head)
        depth, start = 0, 0
        for k, c in enumerate(inner):
            if c == "{": depth += 1
            elif c == "}": depth -= 1
            elif c == "," and depth == 0:
                go(pre, inner[start:k]); start = k + 1
        go(pre, inner[start:])
    go("", tree)
    return [(re.sub(r"\s*::\s*", "::", p), a) for p, a in out if p]

# ---------------------------------------------------------------- crates
def read_manifest(path):
    text = read(path)
    name = lib = None
    deps = set()
    section = ""
    for line in text.splitlines():
        line = line.strip()
        m = re.match(r"\[(.+)\]$", line)
        if m:
            section = m.group(1).strip()
            d = re.match(r'(?:target\.[^\]]*\.)?(?:dev-|build-)?dependencies\.("?)([^"\]]+)\1$', section)
            if d: deps.add(d.group(2).replace("-", "_"))
            continue
        kv = re.match(r'([A-Za-z0-9_-]+)\s*=\s*"?([^"]*)"?', line)
        if not kv: continue
        if section == "package" and kv.group(1) == "name": name = kv.group(2)
        if section == "lib" and kv.group(1) == "name": lib = kv.group(2)
        if re.match(r"(?:target\..*\.)?(?:dev-|build-)?dependencies$", section): deps.add(kv.group(1).replace("-", "_"))
    if not name: return None
    return {"name": (lib or name).replace("-", "_"), "dir": os.path.dirname(path), "deps": deps}

class Module:
    def __init__(self, file, crate, segs, start, end):
        self.file, self.crate, self.segs = file, crate, segs
        self.start, self.end = start, end  # byte range in file (inline mods)
        self.children = {}
        self.items = set()
        self.uses = []  # (binding, path, glob)
        self.parent = None

class Tree:
    def __init__(self, root):
        self.root = root
        self.files = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root)
                            if "/.git" not in d + "/" and "/.tessarin" not in d + "/" for f in fs)
        self.rs = [f for f in self.files if f.endswith(".rs")]
        self.text = {f: strip(read(os.path.join(root, f))) for f in self.rs}
        self.crates = []
        for f in self.files:
            if os.path.basename(f) == "Cargo.toml":
                c = read_manifest(os.path.join(root, f))
                if c: c["dir"] = os.path.dirname(f); self.crates.append(c)
        self.modules_of = {}  # file -> [Module] (outermost first, file module first)
        self.roots = {}  # crate name -> lib root Module
        for c in self.crates:
            d = c["dir"] + "/" if c["dir"] else ""
            for r in ["src/lib.rs", "src/main.rs"] + [f[len(d):] for f in self.rs if f.startswith(d) and
                                                      re.match(r"(tests|benches|examples)/[^/]+\.rs$|src/bin/[^/]+\.rs$", f[len(d):])]:
                if d + r in self.text and d + r not in self.modules_of:
                    m = self.load(d + r, c, [], True)
                    if r == "src/lib.rs" or (r == "src/main.rs" and c["name"] not in self.roots): self.roots[c["name"]] = m
        for f in self.rs:  # files no mod tree reaches: by place
            if f not in self.modules_of: self.load(f, self.crate_of(f), [], True)

    def crate_of(self, f):
        best = None
        for c in self.crates:
            if not c["dir"] or f.startswith(c["dir"] + "/"):
                if best is None or len(c["dir"]) > len(best["dir"]): best = c
        return best

    def load(self, f, crate, segs, mod_rs):
        s = self.text[f]
        top = Module(f, crate, segs, 0, len(s))
        mods = [top]
        match = braces(s)
        src = read(os.path.join(self.root, f))
        base_dir = os.path.dirname(f) if mod_rs else os.path.splitext(f)[0]
        for m in MOD_RE.finditer(s):
            at = m.start(2)
            holder = max((x for x in mods if x.start <= at < x.end), key=lambda x: x.start)
            name = m.group(2)
            if m.group(3) == "{":
                o = m.end(3) - 1
                inner = Module(f, crate, holder.segs + [name], o, match.get(o, len(s)))
                inner.parent = holder
                holder.children[name] = inner
                mods.append(inner)
                continue
            # the attribute is blanked as a string: read it from the source
            pa = PATH_ATTR_RE.search(src[m.start():m.start(2)])
            inline_dirs = holder.segs[len(segs):]
            if pa:
                cand = [os.path.normpath(os.path.join(os.path.dirname(f), *inline_dirs, pa.group(1)))]
                child_mod_rs = True
            else:
                b = os.path.join(base_dir, *inline_dirs)
                cand = [os.path.join(b, name + ".rs"), os.path.join(b, name, "mod.rs")]
                child_mod_rs = None
            for c in cand:
                if c in self.text and c not in self.modules_of:
                    child = self.load(c, crate, holder.segs + [name], child_mod_rs if child_mod_rs is not None else c.endswith("mod.rs"))
                    child.parent = holder
                    if name in holder.children:  # cfg alternatives: one name, two files
                        group = self.alternatives.setdefault(holder.children[name].file, {holder.children[name].file})
                        group.add(c)
                        self.alternatives[c] = group
                    holder.children[name] = child
                    self.declared_by.setdefault(c, set()).add(f)
                    break
                elif c in self.text:
                    self.declared_by.setdefault(c, set()).add(f)
                    holder.children.setdefault(name, self.modules_of[c][0])
                    break
        self.modules_of[f] = mods
        for m in ITEM_RE.finditer(s):
            holder = max((x for x in mods if x.start <= m.start() < x.end), key=lambda x: x.start)
            holder.items.add(m.group(1))
        for m in MACRO_RE.finditer(s):
            top.items.add(m.group(1))
        for m in USE_RE.finditer(s):
            holder = max((x for x in mods if x.start <= m.start() < x.end), key=lambda x: x.start)
            for p, alias in expand_use(m.group(2)):
                p = p[2:] if p.startswith("::") else p
                last = p.split("::")[-1]
                if last == "*": holder.uses.append((None, p[:-3], True))
                else: holder.uses.append((alias or last, p, False))
        return top
    declared_by = {}
    alternatives = {}  # file -> the files declared under the same name beside it

    # --------------------------------------------------------- resolution
    def module_at(self, f, at):
        mods = self.modules_of[f]
        return max((x for x in mods if x.start <= at < x.end), key=lambda x: x.start)

    def crate_root(self, frm, name):
        own = frm.crate
        if own is None: return None
        if name != own["name"] and name not in own["deps"]: return None
        return self.roots.get(name)

    def head(self, mod, seg, depth):
        """The module (or (module, item)) a path's first segment names from `mod`."""
        if seg in mod.children: return mod.children[seg]
        for b, p, glob in mod.uses:
            if b == seg and depth < 4:
                r = self.walk(mod, p.split("::"), depth + 1)
                if r: return r
        c = self.crate_root(mod, seg)
        if c: return c
        if seg in mod.items: return (mod, seg)
        for b, p, glob in mod.uses:
            if glob and depth < 4:
                r = self.walk(mod, p.split("::"), depth + 1)
                if isinstance(r, Module) and (seg in r.items or seg in r.children):
                    return r.children[seg] if seg in r.children else (r, seg)
        return None

    def walk(self, mod, segs, depth=0):
        """A Module, a (Module, item) pair, or None."""
        segs = [s for s in segs if s]
        if not segs: return None
        first = segs[0]
        if first in ("crate", "$crate"):
            # $crate is the crate the macro is written in; a test or bench
            # root is a crate of its own
            cur = mod
            while cur.parent is not None: cur = cur.parent
            rest = segs[1:]
        elif first == "self":
            cur, rest = mod, segs[1:]
        elif first == "super":
            cur, rest = mod, segs
            while rest and rest[0] == "super":
                if cur.parent is None: return None
                cur, rest = cur.parent, rest[1:]
        else:
            cur = self.head(mod, first, depth)
            rest = segs[1:]
        if cur is None: return None
        if isinstance(cur, tuple): return cur
        for s in rest:
            if s in ("self", "*"): break
            if s in cur.children: cur = cur.children[s]; continue
            return (cur, s)
        return cur

    def chain(self, mod, segs, hops=0):
        r = self.walk(mod, segs)
        if r is None: return []
        if isinstance(r, Module): return [r.file]
        m, item = r
        out = [m.file]
        if item in m.items or hops >= 2: return out
        for b, p, glob in m.uses:
            if b == item:
                nxt = self.chain(m, p.split("::"), hops + 1)
                if nxt: return out + nxt
        for b, p, glob in m.uses:
            if glob:
                g = self.walk(m, p.split("::"))
                if isinstance(g, Module) and item in g.items: return out + [g.file]
        return out

    def paths_of(self, f):
        """Every (module, segments) path file f writes."""
        s = self.text[f]
        out = []
        use_spans = []
        for m in USE_RE.finditer(s):
            use_spans.append((m.start(), m.end()))
            mod = self.module_at(f, m.start())
            for p, _ in expand_use(m.group(2)):
                out.append((mod, p.split("::")))
        spans = iter(use_spans)
        span = next(spans, None)
        for m in PATH_RE.finditer(s):
            while span and span[1] <= m.start(): span = next(spans, None)
            if span and span[0] <= m.start() < span[1]: continue
            before = s[:m.start()].rstrip()
            if before.endswith(">") or before.endswith("::") or before.endswith("."): continue
            text = re.sub(r"\s+", "", m.group(0))
            if "::" not in text: continue
            out.append((self.module_at(f, m.start()), text.split("::")))
        return out

    def dependents(self):
        deps = {}
        for f in self.rs:
            for mod, segs in self.paths_of(f):
                for held in {g for c in self.chain(mod, segs) for g in self.alternatives.get(c, {c})}:
                    if held != f: deps.setdefault(held, set()).add(f)
        for c, by in self.declared_by.items():
            for f in by:
                if f != c: deps.setdefault(c, set()).add(f)
        return deps

# ---------------------------------------------------------------- the server
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp  # noqa: E402


def listed(text):
    if text.startswith("No file-level dependents"): return set(), False
    lines = text.splitlines()
    out = {l.split()[0] for l in lines[2:] if l.strip() and not l.startswith("...")}
    return out, any(l.startswith("... and") for l in lines)

def main():
    binary, repo, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    crate_dirs = sys.argv[4:]
    tree = Tree(repo)
    oracle = tree.dependents()
    rng = random.Random(seed)
    targets = []
    for d in crate_dirs:
        pool = sorted(f for f in tree.rs if f.startswith(d.rstrip("/") + "/"))
        targets += rng.sample(pool, min(50, len(pool)))
    mcp = Mcp(binary, repo, cold=True)
    mcp.ready()
    tp = fp = fn = skipped = 0
    misses, extras = [], []
    for t in targets:
        got, cut = listed(mcp.tool("find_dependents", {"path": t, "compact": True, "limit": 100, "max_tokens": 200000}))
        if cut: skipped += 1; continue
        want = oracle.get(t, set())
        tp += len(got & want); fp += len(got - want); fn += len(want - got)
        misses += [(t, m) for m in sorted(want - got)]
        extras += [(t, m) for m in sorted(got - want)]
    mcp.close()
    prec = tp / (tp + fp) if tp + fp else 1.0
    rec = tp / (tp + fn) if tp + fn else 1.0
    print(json.dumps({"seed": seed, "targets": len(targets), "left_out": skipped, "tp": tp, "fp": fp, "fn": fn,
                      "precision": round(prec, 3), "recall": round(rec, 3)}))
    if os.environ.get("SHOW"):
        for t, m in misses: print("miss", t, "<-", m)
        for t, m in extras: print("extra", t, "<-", m)

if __name__ == "__main__":
    main()
