#!/usr/bin/env python3
"""Checks the layering of the page's folders in web/.

  check_web_layers.py [--root DIR]    (DIR defaults to the repository holding this script)

The folders of web/ are ordered as the modules of src/ are (RANKS below, lowest first). A
script or page of a folder may import the files of its own folder and of the folders of lower
rank; an import of a folder of the same or a higher rank fails, naming both files, and so does
an import of a file that does not exist. What two screens share belongs in a lower folder
(shared/ for all of them). The files directly in web/ (index.html, app.js) start the page and
may import any folder; web/vendor/ holds the libraries that ship with the page, which any
folder may import and which are not checked. A folder of web/ without a rank fails too.
"""

import os
import posixpath
import re
import sys

from check_layers import run_check

# Lowest first. shared/ is what every screen uses and imports no screen; overlay/ is a page of
# its own (the desktop overlay and its stop button).
RANKS = {
    "shared": 0,
    "knowledge": 1,
    "overlay": 1,
    "chat": 2,
    "code": 3,
    "settings": 4,
}

# Libraries shipped with the page: importable by every folder, not checked.
VENDOR = {"vendor"}

SCRIPT_SUFFIXES = (".js", ".mjs", ".html")
# import x from '...', export { x } from '...', import '...', import('...') and a page's
# <script src="...">.
IMPORT = re.compile(r"""(?:\bfrom\s*|\bimport\s*\(?\s*|<script\b[^>]*\bsrc\s*=\s*)(['"])([^'"\n]+)\1""")


def imports_of(path):
    """(line number, relative specifier) for each import of a file of the page."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in IMPORT.finditer(text):
        spec = m.group(2)
        if spec.startswith(("./", "../")) or (path.endswith(".html") and "://" not in spec
                                              and not spec.startswith("/")):
            yield text.count("\n", 0, m.start()) + 1, spec


def page_files(web):
    for dirpath, dirnames, filenames in os.walk(web):
        dirnames[:] = sorted(d for d in dirnames if posixpath.join(dirpath, d) not in
                             {os.path.join(web, v) for v in VENDOR})
        for name in sorted(filenames):
            if name.endswith(SCRIPT_SUFFIXES):
                yield os.path.join(dirpath, name)


def folder_of(rel):
    """The folder of web/ a web-relative path lies in, or None for the files at the top."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else None


def order_text(ranks):
    by_rank = {}
    for name, rank in ranks.items():
        by_rank.setdefault(rank, []).append(name)
    return ", ".join(" | ".join(sorted(by_rank[r])) for r in sorted(by_rank))


def check(root, ranks=None):
    ranks = RANKS if ranks is None else ranks
    web = os.path.join(root, "web")
    problems = []
    for name in sorted(os.listdir(web)):
        if os.path.isdir(os.path.join(web, name)) and name not in ranks and name not in VENDOR:
            problems.append(f"web/{name}: page folder has no rank; give it one in RANKS of "
                            f"tests/layering/check_web_layers.py")
    for path in page_files(web):
        rel = os.path.relpath(path, web).replace(os.sep, "/")
        folder = folder_of(rel)
        for number, spec in imports_of(path):
            target = posixpath.normpath(posixpath.join(posixpath.dirname(rel), spec.split("?")[0]))
            if target.startswith("../"):
                problems.append(f"web/{rel}:{number}: imports {spec}, which lies outside web/")
                continue
            if not os.path.isfile(os.path.join(web, target)):
                problems.append(f"web/{rel}:{number}: imports web/{target}, which does not exist")
                continue
            other = folder_of(target)
            if folder is None or other is None or other == folder or other in VENDOR:
                continue
            if folder not in ranks or other not in ranks:
                continue  # named above as a folder without a rank
            if ranks[other] < ranks[folder]:
                continue
            problems.append(f"web/{rel}:{number}: imports web/{target}: folder {folder} (rank "
                            f"{ranks[folder]}) may not import folder {other} (rank {ranks[other]}); "
                            f"folders of web/, lowest first: {order_text(ranks)}")
    return problems


def main():
    return run_check(check, __doc__.splitlines()[0], "page layering")


if __name__ == "__main__":
    sys.exit(main())
