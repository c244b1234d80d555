#!/usr/bin/env python3
# Python find_dependents from outside against the interpreter's own import
# resolution: every import statement of every .py file (ast; functions and
# try blocks included) is resolved by importlib's PathFinder with sys.path as
# Python 3 sets it for that file: the first folder above it that is not a
# package (a script's own folder, or the root its package hangs from), then
# the tree's top. `import a.b` names a/b; `from m import n` names m.n when
# that is a submodule, else m; a relative import starts from the folder its
# dots name. A file must be listed among the dependents of each file its
# imports name; it may be listed beside that under a package above it (which
# Python imports too) and under the module a name it imports was bound from
# (`from m import n` or `m.n` where m did `from x import n`; each alternative
# of a try/except counts). Every other listed file differs, as does a missing one.
#   bench/python_imports_oracle.py BINARY TREE [PREFIX]
# PREFIX keeps the targets asked under one folder; TREE is loaded cold (its
# .tessarin goes first). Targets with more dependents than one answer shows
# (100 files) are left out and counted.
import ast, importlib.machinery, os, re, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_stdio import Mcp


def is_package(d):
    return os.path.isfile(os.path.join(d, "__init__.py"))


def roots_for(top, path):
    d = os.path.dirname(path)
    while d != top and is_package(d):
        d = os.path.dirname(d)
    return [d] if d == top else [d, top]


def find(dotted, paths):
    """The source file dotted names under paths, as the interpreter's path
    finder finds it (each entry's FileFinder in turn; a namespace package
    from the folders of its name when no entry holds a module), or None."""
    search = list(paths)
    parts = dotted.split(".")
    origin = None
    for i in range(len(parts)):
        name, origin, portions = ".".join(parts[:i + 1]), None, []
        for entry in search:
            if not os.path.isdir(entry):
                continue
            finder = importlib.machinery.FileFinder(
                entry, (importlib.machinery.SourceFileLoader, importlib.machinery.SOURCE_SUFFIXES))
            spec = finder.find_spec(name)
            if spec is None:
                continue
            if spec.loader is not None:
                origin, portions = spec.origin, list(spec.submodule_search_locations or [])
                break
            portions += list(spec.submodule_search_locations or [])
        if origin is None and not portions:
            return None
        search = portions
    return os.path.realpath(origin) if origin else None


def module_file(module, roots):
    """The file of module under roots; "" is the package the first root is."""
    if module:
        return find(module, roots)
    init = os.path.join(roots[0], "__init__.py")
    return init if os.path.isfile(init) else None


def member(module, name, roots):
    """The submodule module.name, or None."""
    return find(module + "." + name if module else name, roots)


def dotted(node):
    """"a.b.c" for a chain of names, else None."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        head = dotted(node.value)
        return head + "." + node.attr if head else None
    return None


def parse(path):
    try:
        with open(path, "rb") as f:
            return ast.parse(f.read())
    except (SyntaxError, ValueError):
        return None


class Oracle:
    """What each file imports as the interpreter resolves it."""

    def __init__(self, top):
        self.top = top
        self.trees = {}
        self.binds = {}

    def tree(self, path):
        if path not in self.trees:
            self.trees[path] = parse(path)
        return self.trees[path]

    def module_of(self, path, node):
        """(module, the folders it is looked up in) of a from-import: a
        relative one from the folder its dots name, whatever package that
        folder is imported as."""
        if not node.level:
            return node.module or "", roots_for(self.top, path)
        base = os.path.dirname(path)
        for _ in range(node.level - 1):
            base = os.path.dirname(base)
        return node.module or "", [base]


    def bindings(self, path):
        """name -> [(module, name there, roots)] that `from m import x [as
        name]` binds in the file."""
        if path not in self.binds:
            out = {}
            tree = self.tree(path)
            for node in ast.walk(tree) if tree else []:
                if not isinstance(node, ast.ImportFrom):
                    continue
                try:
                    module, roots = self.module_of(path, node)
                except (ImportError, ValueError):
                    continue
                for a in node.names:
                    if a.name != "*":
                        out.setdefault(a.asname or a.name, []).append((module, a.name, roots))
            self.binds[path] = out
        return self.binds[path]

    def rebound(self, binding_file, name, hops=4):
        """The files a name that module_file binds from elsewhere may come
        from: every alternative (a try/except fallback) counts."""
        out = set()
        if not hops or not binding_file:
            return out
        for module, there, roots in self.bindings(binding_file).get(name, []):
            sub = member(module, there, roots)
            if sub:
                out.add(sub)
                continue
            source = module_file(module, roots)
            if source:
                out.add(source)
                out |= self.rebound(source, there, hops - 1)
        return out

    def imports(self, path):
        """(required, allowed) in-tree files the file's imports name; None when it does not parse."""
        tree = self.tree(path)
        if tree is None:
            return None
        roots = roots_for(self.top, path)
        required, allowed = set(), set()

        def parents(dotted, roots):
            parts = dotted.split(".") if dotted else []
            for i in range(1, len(parts)):
                allowed.add(find(".".join(parts[:i]), roots))

        # The names modules are bound under here, for `m.n` through them.
        modules = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for a in node.names:
                    required.add(find(a.name, roots))
                    parents(a.name, roots)
                    modules[a.asname or a.name] = find(a.name, roots)
            elif isinstance(node, ast.ImportFrom):
                try:
                    module, roots_here = self.module_of(path, node)
                except (ImportError, ValueError):
                    continue
                parents(module, roots_here)
                named = module_file(module, roots_here)
                for a in node.names:
                    sub = member(module, a.name, roots_here) if a.name != "*" else None
                    if sub:
                        required.add(sub)
                        allowed.add(named)
                        modules[a.asname or a.name] = sub
                    else:
                        required.add(named)
                        if a.name != "*":
                            allowed.update(self.rebound(named, a.name))
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute):
                chain = dotted(node.value)
                if chain in modules and modules[chain]:
                    allowed.update(self.rebound(modules[chain], node.attr))
        inside = lambda xs: {os.path.relpath(t, self.top) for t in xs if t and t.startswith(self.top + os.sep)}
        required = inside(required)
        return required, inside(allowed) | required


FILE_RE = re.compile(r"^(\S.*)$")
LINE_RE = re.compile(r"^\s+(\d+): .*\[import\]\s*$")


def listed(text):
    """path -> import lines of one find_dependents answer."""
    out, cur = {}, None
    for line in text.splitlines():
        if line.startswith("File-level") or line.startswith("Need ") or not line.strip():
            continue
        m = LINE_RE.match(line)
        if m and cur is not None:
            out.setdefault(cur, set()).add(int(m.group(1)))
        elif not line.startswith(" "):
            cur = line.strip()
    return out


def main():
    binary, top = sys.argv[1], os.path.realpath(sys.argv[2])
    prefix = sys.argv[3] if len(sys.argv) > 3 else ""
    files = []
    for d, dirs, names in os.walk(top):
        dirs[:] = [x for x in dirs if not x.startswith(".")]
        files += [os.path.join(d, n) for n in names if n.endswith(".py")]
    oracle, want, allowed, unparsed = Oracle(top), {}, {}, 0
    for p in files:
        r = oracle.imports(p)
        if r is None:
            unparsed += 1
            continue
        rel = os.path.relpath(p, top)
        for t in r[0]:
            want.setdefault(t, set()).add(rel)
        for t in r[1]:
            allowed.setdefault(t, set()).add(rel)
    targets = sorted(os.path.relpath(p, top) for p in files if os.path.relpath(p, top).startswith(prefix))
    m = Mcp(binary, top, cold=True)
    m.ready()
    agree = differ = beside = too_many = 0
    shown = 0
    for t in targets:
        text = m.tool("find_dependents", {"path": t, "limit": 100, "max_per_file": 1})
        head = re.match(r"File-level dependency graph: (\d+) files? depends? on", text)
        if head and int(head.group(1)) > 100:
            too_many += 1
            continue
        got = set(listed(text)) | {l.strip() for l in text.splitlines()[3:] if l and not l.startswith(" ")}
        w, a = want.get(t, set()) - {t}, allowed.get(t, set()) - {t}
        agree += len(got & w)
        beside += len((got - w) & a)
        wrong = sorted((got - a) | (w - got))
        differ += len(wrong)
        for f in wrong:
            if shown < 400:
                shown += 1
                print(f"  {t}: {f} {'listed, python does not import it' if f in got else 'imports it, not listed'}")
    m.close()
    print(f"files {len(files)} (unparsed {unparsed}), targets asked {len(targets) - too_many}, left out "
          f"(>100 dependents) {too_many}")
    print(f"dependent files: agree {agree}, differ {differ}, beside (a package above the target or a name "
          f"bound anew, which Python also imports) {beside}")


if __name__ == "__main__":
    main()
