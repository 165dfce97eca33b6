#!/usr/bin/env python3
"""Joins the modules the page's start-up imports into one module, page.js, for the embedded
page: the web process then fetches, reads and links one file at start instead of about
seventy, which took it some 20 ms.

    join_page.py WEB_DIR OUT_DIR

writes into OUT_DIR (which the resource bundle reads before WEB_DIR):
  page.js     every module of index.html's module scripts and their static imports, each in a
              function of its own, run in the order the browser would run them (imports first,
              depth first); index.html's module scripts are replaced by it;
  index.html  the page with its module scripts and module preloads replaced by page.js;
  one small module per joined path, in its place: it re-exports the joined module's values, so
  that importing a module by its path (as a later import() of the page or the page's tests
  do) reaches the page's own copy of it, never a second one.

Modules that another page of WEB_DIR imports (the overlay's bridge) stay files of their own,
imported by page.js. The modules are plain: named imports and exports of functions, classes
and constants. Anything else (a cycle, export default or let, import *, import.meta, a name
imported that its module does not export) stops the join with a message naming the file, so
that the page never runs on a join that would differ from its modules.
"""
import pathlib
import posixpath
import re
import sys

SCRIPT = re.compile(r'<script\s+type="module"\s+src="([^"]+)"\s*>\s*</script>\s*\n?')
PRELOAD = re.compile(r'[ \t]*<link\s+rel="modulepreload"\s+href="[^"]+"\s*>\s*\n')
IMPORT = re.compile(r"^import\s*(?:\{([^}]*)\}\s*from\s*)?'([^']+)'\s*;?[ \t]*$", re.M)
EXPORT_DECL = re.compile(r"^export\s+(?:(async\s+)?function\*?|class|const)\s+([A-Za-z_$][\w$]*)", re.M)
EXPORT_LIST = re.compile(r"^export\s*\{([^}]*)\}\s*;?[ \t]*$", re.M)
DYNAMIC = re.compile(r"\bimport\(\s*'(\.\.?/[^']+)'\s*\)")
REFUSED = [
    (re.compile(r"^export\s+(default|let|var|\*)\b", re.M), "export default, let, var or *"),
    (re.compile(r"^export\s*\{[^}]*\}\s*from\b", re.M), "export ... from"),
    (re.compile(r"^import\s+\*", re.M), "import *"),
    (re.compile(r"^import\s+[A-Za-z_$]", re.M), "a default import"),
    (re.compile(r"\bimport\.meta\b"), "import.meta"),
    (re.compile(r"^await\b", re.M), "a top-level await"),
    (re.compile(r"^[ \t]+(?:import\s*[{'*]|import\s+[\w$]|export\s)", re.M), "an import or export that does not start its line"),
]
COMMENTS = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
OUT_NAME = "page.js"
# The joined modules by path; a name no module of the page declares at its top level.
REGISTRY = "__joinedModules"


class JoinError(Exception):
    pass


def names(spec_list):
    """[(imported, local)] of an import or export list such as "a, b as c"."""
    out = []
    for part in spec_list.split(","):
        part = part.strip()
        if not part:
            continue
        m = re.fullmatch(r"([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?", part)
        if not m:
            raise JoinError(f"cannot read the name list entry {part!r}")
        out.append((m.group(1), m.group(2) or m.group(1)))
    return out


class Module:
    def __init__(self, web, path):
        self.path = path
        self.text = (web / path).read_text(encoding="utf-8")
        folder = posixpath.dirname(path)
        self.imports = []  # (path, [(imported, local)]) in their order
        for m in IMPORT.finditer(self.text):
            target = posixpath.normpath(posixpath.join(folder, m.group(2)))
            if not m.group(2).startswith("."):
                raise JoinError(f"{path}: import of {m.group(2)!r}, which is not a path of the page")
            self.imports.append((target, names(m.group(1)) if m.group(1) is not None else []))
        # Exported names, as (exported, local).
        self.exports = [(m.group(2), m.group(2)) for m in EXPORT_DECL.finditer(self.text)]
        for m in EXPORT_LIST.finditer(self.text):
            self.exports.extend((exported, local) for local, exported in names(m.group(1)))

    def check(self):
        code = COMMENTS.sub("", self.text)
        for pattern, what in REFUSED:
            if pattern.search(code):
                raise JoinError(f"{self.path}: {what} cannot be joined")

    def body(self):
        """The module's text with its imports and export keywords taken out and its dynamic
        imports pointed from page.js's folder; each import statement leaves its lines blank,
        so that a line of the body is the same line of the module."""
        text = IMPORT.sub(lambda m: "\n" * m.group(0).count("\n"), self.text)
        text = EXPORT_LIST.sub(lambda m: "\n" * m.group(0).count("\n"), text)
        text = re.sub(r"^export\s+(?=(async\s+)?function|class|const)", "", text, flags=re.M)
        folder = posixpath.dirname(self.path)

        def point(m):
            target = posixpath.normpath(posixpath.join(folder, m.group(1)))
            return f"import('./{target}')"  # page.js sits at the page's root

        return DYNAMIC.sub(point, text)


def import_order(web, roots):
    """Every module reachable from roots, each after the modules it imports, in the order a
    browser runs them; refuses a cycle."""
    modules, order, state = {}, [], {}

    def visit(path, trail):
        if state.get(path) == "done":
            return
        if state.get(path) == "open":
            raise JoinError("import cycle: " + " -> ".join(trail[trail.index(path):] + [path]))
        if not (web / path).is_file():
            raise JoinError(f"{trail[-1] if trail else 'index.html'}: imports {path}, which is not there")
        state[path] = "open"
        module = modules.setdefault(path, Module(web, path))
        for target, _ in module.imports:
            visit(target, trail + [path])
        state[path] = "done"
        order.append(path)

    for root in roots:
        visit(root, [])
    return order, modules


def other_pages_modules(web):
    """The modules that a page other than index.html reaches."""
    found = set()
    for page in web.rglob("*.html"):
        rel = page.relative_to(web).as_posix()
        if rel == "index.html":
            continue
        folder = posixpath.dirname(rel)
        roots = [posixpath.normpath(posixpath.join(folder, s)) for s in SCRIPT.findall(page.read_text(encoding="utf-8"))]
        roots = [r for r in roots if (web / r).is_file()]
        if roots:
            found.update(import_order(web, roots)[0])
    return found


def check_links(order, modules):
    exported = {p: {e for e, _ in modules[p].exports} for p in order}
    for path in order:
        modules[path].check()
        for target, imported in modules[path].imports:
            for name, _ in imported:
                if name not in exported[target]:
                    raise JoinError(f"{path}: imports {name} from {target}, which does not export it")


def joined_text(order, joined, modules, apart):
    """page.js: each joined module run by a function of its own, in the order given."""
    lines = ["// The page's start-up modules joined into one at build time (src/shell/join_page.py); each",
             "// module's lines follow its header line unchanged but for its imports and export keywords.",
             f"const {REGISTRY} = Object.create(null);"]
    apart_names = {}
    for i, path in enumerate(p for p in order if p in apart):
        apart_names[path] = f"__joinedApart{i}"
        lines.insert(2, f"import * as __joinedApart{i} from './{path}';")
    for path in joined:
        module = modules[path]
        take = []
        for target, imported in module.imports:
            if imported:
                source = apart_names.get(target, f"{REGISTRY}['{target}']")
                fields = ", ".join(name if name == local else f"{name}: {local}" for name, local in imported)
                take.append(f"const {{ {fields} }} = {source};")
        fields = ", ".join(exported_name if exported_name == local else f"{exported_name}: {local}"
                           for exported_name, local in module.exports)
        lines += [f"// ---- {path}",
                  f"{REGISTRY}['{path}'] = (() => {{ {' '.join(take)}",
                  module.body().rstrip("\n"),
                  f"return Object.freeze({{ __proto__: null, {fields} }});",
                  "})();"]
    lines.append(f"export {{ {REGISTRY} }};")
    return "\n".join(lines) + "\n"


def stand_in(path, module):
    """The module served at a joined module's path: the joined copy's values."""
    up = posixpath.relpath(OUT_NAME, posixpath.dirname(path) or ".")
    text = [f"// {path} is joined into {OUT_NAME}; this stands in its place, so that importing it by",
            "// its path reaches the page's own copy of it.",
            f"import {{ {REGISTRY} }} from '{up if up.startswith('.') else './' + up}';",
            f"const m = {REGISTRY}['{path}'];"]
    if module.exports:
        text.append("export const " + ", ".join(f"{e} = m.{e}" for e, _ in module.exports) + ";")
    return "\n".join(text) + "\n"


def served_page(page, roots, apart):
    """index.html with its module scripts and preloads replaced by page.js (after the scripts
    of modules kept apart)."""
    served = PRELOAD.sub("", page)
    scripts = list(SCRIPT.finditer(served))
    kept = "".join(f'<script type="module" src="{r}"></script>\n  ' for r in roots if r in apart)
    return (served[:scripts[0].start()] + kept + f'<script type="module" src="{OUT_NAME}"></script>\n' +
            SCRIPT.sub("", served[scripts[0].end():]))


def join(web):
    """{output path: text} of the joined page."""
    page = (web / "index.html").read_text(encoding="utf-8")
    roots = SCRIPT.findall(page)
    if not roots:
        raise JoinError("index.html has no module script")
    order, modules = import_order(web, roots)
    check_links(order, modules)
    apart = other_pages_modules(web) & set(order)
    joined = [p for p in order if p not in apart]
    out = {OUT_NAME: joined_text(order, joined, modules, apart), "index.html": served_page(page, roots, apart)}
    for path in joined:
        out[path] = stand_in(path, modules[path])
    return out


def main():
    web, out_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    try:
        files = join(web)
    except JoinError as e:
        print(f"join_page: {e}", file=sys.stderr)
        return 1
    for rel, text in files.items():
        target = out_dir / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        # Unchanged files keep their time, so that nothing is rebuilt for them.
        if not target.is_file() or target.read_text(encoding="utf-8") != text:
            target.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
