#!/usr/bin/env python3
"""The page's index.html preloads every module that its module scripts import statically, and
nothing else: a module left out is fetched one level of the import graph later, and a preload
of a module no longer imported is fetched and parsed for nothing. Prints the differences and
fails."""
import pathlib
import posixpath
import re
import sys

SCRIPT = re.compile(r'<script\s+type="module"\s+src="([^"]+)"')
PRELOAD = re.compile(r'<link\s+rel="modulepreload"\s+href="([^"]+)"')
# Static imports and re-exports of the page's own modules; dynamic import() is left out, as
# those modules are loaded when first used.
IMPORT = re.compile(r"^\s*(?:import|export)\s(?:[^;'\"]*?\sfrom\s*)?'(\.\.?/[^']+)'", re.M)
COMMENT = re.compile(r"/\*.*?\*/|^\s*//.*?$", re.S | re.M)


def import_closure(web, roots):
    seen, todo = [], list(roots)
    while todo:
        name = todo.pop(0)
        if name in seen:
            continue
        seen.append(name)
        text = COMMENT.sub("", (web / name).read_text(encoding="utf-8"))
        # Each import is relative to the folder of the module that names it.
        todo.extend(posixpath.normpath(posixpath.join(posixpath.dirname(name), spec)) for spec in IMPORT.findall(text))
    return seen


def main():
    web = pathlib.Path(sys.argv[1])
    page = (web / "index.html").read_text(encoding="utf-8")
    roots = SCRIPT.findall(page)
    needed = set(import_closure(web, roots)) - set(roots)
    preloaded = PRELOAD.findall(page)
    missing = sorted(needed - set(preloaded))
    extra = sorted(set(preloaded) - needed)
    twice = sorted({p for p in preloaded if preloaded.count(p) > 1})
    for name in missing:
        print(f"index.html: {name} is imported at start but not preloaded")
    for name in extra:
        print(f"index.html: {name} is preloaded but not imported at start")
    for name in twice:
        print(f"index.html: {name} is preloaded twice")
    return 1 if missing or extra or twice else 0


if __name__ == "__main__":
    sys.exit(main())
