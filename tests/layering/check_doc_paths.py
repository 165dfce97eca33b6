#!/usr/bin/env python3
"""Checks that the repository paths the documentation names exist.

  check_doc_paths.py [--root DIR]    (DIR defaults to the repository holding this script)

Reads README.md and docs/*.md. A path is checked when it starts with one of the folders in
CHECKED (src/, tests/, scripts/, ...) and stands in backticks, in a fenced code block, or in
a link; commands are split into words (and `NAME=value` at the "="), so each script a command
line names is checked. A link's target is checked whatever it names, relative to the file
that holds it (an #anchor and web addresses are not checked). Fails, naming the file, the
line and the path, when the path is neither a file nor a folder of the checkout. A path
without a suffix may name the program built from the C++ file of that name
(tests/programs/line_tap, from tests/programs/line_tap.cpp).

Not checked, by rule: a path with a glob or placeholder character (* ? [ ] { } < >) and a
path one of whose parts holds a placeholder word of PLACEHOLDERS (tests/MODULE/test_MODULE,
tests/fuzz/corpus/NAME/), and paths outside the checkout (../shared/...) or in the build
folder (build/...).
"""

import os
import re
import sys

from check_layers import run_check

# The folders of the checkout whose paths the documentation names.
CHECKED = ("src/", "tests/", "scripts/", "bench/", "web/", "docs/", "cmake/", ".ci/")

# Words that stand for a name the reader fills in.
PLACEHOLDERS = {"NAME", "MODULE", "VERSION", "FILE", "DIR", "PATH", "PATTERN", "ROOT", "N"}

GLOB_CHARS = set("*?[]{}<>")
BACKTICKS = re.compile(r"(`+)(.+?)\1", re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")
# Quotes, brackets and sentence marks around a word.
EDGES = "'\"()[],;:."


def documents(root):
    paths = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        paths += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [p for p in paths if os.path.isfile(p)]


def words_of(code):
    """The words of a code span or line, with `NAME=value` split at the "="."""
    for word in re.split(r"[\s=]+", code):
        word = word.strip(EDGES)
        if word:
            yield word


def is_placeholder(path):
    if any(c in GLOB_CHARS for c in path):
        return True
    for part in path.split("/"):
        if any(w in PLACEHOLDERS for w in re.split(r"[_.\-]+", part)):
            return True
    return False


def built_program(path):
    """Whether path names a program built from the C++ file beside it of the same name."""
    return not os.path.splitext(path)[1] and os.path.isfile(path + ".cpp")


def paragraphs(text):
    """(first line number, text, fenced) for each paragraph outside fenced blocks (a code span
    may run over a line break, never over a blank line) and each line inside one."""
    fenced = False
    para, first = [], 0
    for number, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("```") or fenced or not line.strip():
            if para:
                yield first, "\n".join(para), False
                para = []
            if line.lstrip().startswith("```"):
                fenced = not fenced
            elif fenced:
                yield number, line, True
            continue
        if not para:
            first = number
        para.append(line)
    if para:
        yield first, "\n".join(para), False


def named_paths(text):
    """(line number, path, link) for each path of the checkout a Markdown text names; link
    is True for a link's target, which is relative to the document."""
    for first, chunk, fenced in paragraphs(text):
        line_of = lambda pos: first + chunk.count("\n", 0, pos)
        if fenced:
            spans = [(first, chunk)]
        else:
            spans = [(line_of(m.start()), m.group(2)) for m in BACKTICKS.finditer(chunk)]
            prose = BACKTICKS.sub(lambda m: " " * len(m.group(0)), chunk)
            for m in LINK.finditer(prose):
                target = m.group(1).split("#")[0]
                if target and "://" not in target and not target.startswith("mailto:"):
                    yield line_of(m.start()), target, True
        for number, span in spans:
            for word in words_of(span):
                if word.startswith(CHECKED):
                    yield number, word, False


def check(root):
    problems = []
    for doc in documents(root):
        rel_doc = os.path.relpath(doc, root).replace(os.sep, "/")
        with open(doc, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, path, link in named_paths(text):
            if is_placeholder(path):
                continue
            base = os.path.dirname(doc) if link else root
            full = os.path.normpath(os.path.join(base, path))
            if link and not full.startswith(os.path.normpath(root) + os.sep):
                continue  # outside the checkout
            if not os.path.exists(full) and not built_program(full):
                shown = os.path.relpath(full, root).replace(os.sep, "/") if link else path.rstrip("/")
                problems.append(f"{rel_doc}:{number}: names {shown}, which does not exist")
    return problems


def main():
    return run_check(check, __doc__.splitlines()[0], "documentation path")


if __name__ == "__main__":
    sys.exit(main())
