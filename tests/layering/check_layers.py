#!/usr/bin/env python3
"""Checks the module layering of src/.

  check_layers.py [--root DIR]    (DIR defaults to the repository holding this script)

Fails, naming file, line and header, when a file of a module includes
  - a header of a module of the same or a higher rank,
  - a private header of another module: a detail.hpp, anything in a detail/ folder, or a
    header whose opening comment says it is "not for other modules",
and when an entry of the allow-list of known violations no longer matches an include;
and, naming the module's CMakeLists.txt, when a module's brind_module() dependencies differ
from what its files include: every module included must be linked, PUBLIC exactly when a
public header of the module includes it, and nothing linked that is never included.
A folder of src/ without a rank fails too: a new module must be given its place below.
A module split into rooms (ROOMS) keeps every source file in one of its room folders, and its
tests in the same rooms under tests/MODULE; a file outside them, or a folder that is not one of
its rooms, fails. Its rooms are ordered like the modules: a file of a room may include headers
of its own room and of the rooms below it, and an include of a higher room, or of a room that
stands beside it at the same level, fails, naming both.
Files directly in src/ (main.cpp) belong to the program and may include any public header.
"""

import argparse
import os
import posixpath
import re
import sys

# Lowest first. A module may include the public headers of modules of lower rank only.
RANKS = {
    "platform": 0,
    "shell": 1,
    "state": 1,
    "threads": 2,
    "docs": 2,
    "ui": 2,
    "a11y": 2,
    "portal": 2,
    "commands": 3,
    "llm": 4,
    "tools": 4,
    "search": 5,
    "jobs": 5,
    "media": 5,
    "pane": 5,
    "mcp": 5,
    "knowledge": 5,
    "settings": 5,
    "approval": 5,
    "usage": 5,
    "desktop": 5,
    "agent": 6,
    "chrome": 6,
    "bridge": 7,
    "engine": 7,
    "app": 8,
}

# Folders of src/ that build a program of their own (no library, no brind_module()): they
# stand alone and include no module's header.
PROGRAMS = {"graph_tool"}

# Modules split into rooms by stage: subfolders of one library, lowest first. A room may
# include its own headers and those of the rooms before it; a lower room reaches a higher one
# only through a record or function the higher room hands in. Rooms in a tuple stand side by
# side at one level: each may include the rooms below, and none another of its tuple. Shared
# test fixtures (headers) and folders of test data without C++ files may stay at the top of
# tests/MODULE.
ROOMS = {
    # run: the records and small rules every stage names; events: what goes to the page;
    # prompt: the system prompt and its sections; step: the loop of model steps and tool
    # calls; turn: the command, job and set-up of one turn.
    "agent": ["run", "events", "prompt", "step", "turn"],
    # display: the X11 connection, window list, screens' pixels, synthetic events and held
    # input, and the Wayland portal calls; windows: the user's windows by name, focus, the
    # launch tool's entries, the live view's sources; access: the accessibility requests;
    # control: computer use (the env handed down, full control, the overlay and its
    # engagement, the Escape watch, the desk pictures, the page's commands); input: the
    # agent's keyboard, pointer and click path; tools: the single-action tools and what they
    # share; dispatch: the tools' one entry, sequences and the loop guards.
    "desktop": ["display", "windows", "access", "control", "input", "tools", "dispatch"],
    # call: what a call carries and hands back, and the texts of its outcome; catalogue: the
    # definitions of the built-in tools; search: the folder walk, glob and grep; programs:
    # running outside programs and collecting their output; files: the file and folder tools;
    # viewing: pictures and video for the model; commands: run_command, git, project checks and
    # saved skills; plan: the checklist and the full-power request; dispatch: one call from its
    # name to its handler, the shared slots and the call screening.
    "tools": ["call", "catalogue", "search", "programs", "files", "viewing", "commands", "plan",
              "dispatch"],
    # scripts: the page scripts the pane runs; serve: the preview file server and the mobile
    # project's development server; view: the pane's web view, its state, its DevTools-style
    # door, watches and pictures; actions: the agent's hands in the pane's page; tools: the
    # agent's browser tools, the bridge to the interface's tabs and pictures as files;
    # headless: the page screenshot and the page check in a headless browser; commands: the
    # interface's pane commands with design mode, device views and the preview frame.
    "pane": ["scripts", "serve", "view", "actions", "tools", "headless", "commands"],
    # base: the driver contract and the JSON and path routines every driver reads with;
    # programs: the table of agent programs, the user's instances, a child's environment and
    # launch, discovery, limits and sign-in records, the probes' shared records and child;
    # claude, codex, acp, pi: one protocol each, its driver, lines and probe, none reaching
    # another; checks: the agent check and its tables; usage: the programs' own session logs
    # priced; session: a chat's live session, its start, readers, turns and live usage, and
    # the helper server it attaches to with its preview tools; accounts: sign-in and sign-out;
    # copies: separate copies of a project; providers: the Providers screen's commands; page:
    # the page's bridge commands and what this computer offers them.
    "bridge": ["base", "programs", ("claude", "codex", "acp", "pi"), "checks", "usage", "session",
               "accounts", "copies", "providers", "page"],
}

# Violations let through for now, each (file, included header); an entry that no longer
# matches an include fails the check, so the list only shrinks.
ALLOWED = set()

SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".hpp", ".h", ".ipp")
HEADER_SUFFIXES = (".hpp", ".h", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
PRIVATE_MARK = "not for other modules"


def opening_comment(path):
    """The comment lines at the top of a file (after #pragma once), joined."""
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                s = line.strip()
                if s.startswith("#pragma") or not s:
                    if out:
                        break
                    continue
                if s.startswith(("//", "/*", "*")):
                    out.append(s)
                    continue
                break
    except OSError:
        pass
    return " ".join(out)


def is_private_header(src, header):
    parts = header.split("/")
    if parts[-1] == "detail.hpp" or "detail" in parts[1:-1]:
        return True
    path = os.path.join(src, header)
    return os.path.isfile(path) and PRIVATE_MARK in opening_comment(path)


def module_files(src, module):
    for dirpath, dirnames, filenames in os.walk(os.path.join(src, module)):
        # Packages installed from a lock file are not the module's own files.
        dirnames[:] = sorted(d for d in dirnames if d != "node_modules")
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def includes_of(path, src):
    """(line number, header, module) for each include of a module's header in a file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            # "agent//turn/x.hpp" and "agent/step/../turn/x.hpp" name agent/turn/x.hpp.
            header = posixpath.normpath(m.group(1))
            top = header.split("/")[0]
            if "/" in header and os.path.isdir(os.path.join(src, top)):
                yield number, header, top


def declared_dependencies(cmake_path):
    """The brind_* libraries listed PUBLIC and PRIVATE in a module's brind_module() call."""
    try:
        with open(cmake_path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    m = re.search(r"brind_module\(\s*\w+((?:[^()]|\$\{[^}]*\})*)\)", text)
    if not m:
        return None
    deps = {"PUBLIC": set(), "PRIVATE": set()}
    scope = None
    for word in m.group(1).split():
        if word in deps:
            scope = word
        elif scope and word.startswith("brind_"):
            deps[scope].add(word[len("brind_"):])
    return deps


def is_data_folder(path):
    """A folder of test data (fixtures, pinned npm packages, scripts): no C++ file of the
    project's in it, so it may stay at the top of a roomed module's tests."""
    for top, dirs, files in os.walk(path):
        dirs[:] = [d for d in dirs if d != "node_modules"]
        if any(f.endswith(SOURCE_SUFFIXES) for f in files):
            return False
    return True


def room_names(order):
    """The rooms of an order, side-by-side ones (a tuple) one after another."""
    return [name for entry in order for name in ((entry,) if isinstance(entry, str) else entry)]


def room_level(order, name):
    """The place of a room in its module's order; side-by-side rooms share one."""
    return next(i for i, entry in enumerate(order) if name == entry or (not isinstance(entry, str) and name in entry))


def order_text(order):
    return ", ".join(entry if isinstance(entry, str) else " | ".join(entry) for entry in order)


def room_problems(root, module, rooms):
    """Files of a roomed module (and of its tests) that sit outside its rooms."""
    problems = []
    order, rooms = rooms, room_names(rooms)
    for top, sources in (("src", SOURCE_SUFFIXES), ("tests", (".cpp",))):
        base = os.path.join(root, top, module)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            if os.path.isdir(path):
                if name not in rooms and name != "detail" and not (top == "tests" and is_data_folder(path)):
                    problems.append(f"{top}/{module}/{name}: folder is not a room of {module}; "
                                    f"give it a place in ROOMS of tests/layering/check_layers.py")
            elif name.endswith(sources):
                problems.append(f"{top}/{module}/{name}: module {module} keeps its files in its "
                                f"rooms ({order_text(order)})")
    return problems


def room_of(path, rooms):
    """The room a module-relative path ("turn/agent_run.hpp") lies in, or None."""
    parts = path.split("/")
    return parts[0] if len(parts) > 1 and parts[0] in room_names(rooms) else None


def check(root, allowed=ALLOWED, rooms=None):
    src = os.path.join(root, "src")
    problems = []
    rooms = ROOMS if rooms is None else rooms
    for module, names in sorted(rooms.items()):
        problems.extend(room_problems(root, module, names))
    allowed_seen = set()
    modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for module in modules:
        if module not in RANKS and module not in PROGRAMS:
            problems.append(f"src/{module}: module folder has no rank; give it one in RANKS of "
                            f"tests/layering/check_layers.py")

    def include_problem(rel, number, header, module, other):
        if is_private_header(src, header):
            return f"{rel}:{number}: includes {header}, a private header of module {other}"
        if module is None or module not in RANKS or other not in RANKS:
            return None
        if RANKS[other] < RANKS[module]:
            return None
        if (rel, header) in allowed:
            allowed_seen.add((rel, header))
            return None
        return (f"{rel}:{number}: includes {header}: module {module} (rank {RANKS[module]}) may not "
                f"include module {other} (rank {RANKS[other]})")

    for name in sorted(os.listdir(src)):
        path = os.path.join(src, name)
        if os.path.isfile(path) and name.endswith(SOURCE_SUFFIXES):
            for number, header, other in includes_of(path, src):
                problem = include_problem(f"src/{name}", number, header, None, other)
                if problem:
                    problems.append(problem)

    for module in modules:
        used_public, used = set(), set()
        for path in module_files(src, module):
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            public_header = path.endswith(HEADER_SUFFIXES) and not is_private_header(
                src, os.path.relpath(path, src).replace(os.sep, "/"))
            order = rooms.get(module)
            room = order and room_of(os.path.relpath(path, os.path.join(src, module)).replace(os.sep, "/"), order)
            for number, header, other in includes_of(path, src):
                if other == module:
                    target = room and room_of(header.split("/", 1)[1], order)
                    if target and room_level(order, target) > room_level(order, room):
                        problems.append(f"{rel}:{number}: includes {header}: room {module}/{room} may not "
                                        f"include the higher room {module}/{target} (rooms of {module}, "
                                        f"lowest first: {order_text(order)})")
                    elif target and target != room and room_level(order, target) == room_level(order, room):
                        problems.append(f"{rel}:{number}: includes {header}: room {module}/{room} may not "
                                        f"include {module}/{target}, a room beside it (rooms of {module}, "
                                        f"lowest first: {order_text(order)})")
                    continue
                if module in PROGRAMS:
                    problems.append(f"{rel}:{number}: includes {header}: the program {module} stands alone")
                    continue
                problem = include_problem(rel, number, header, module, other)
                if problem:
                    problems.append(problem)
                used.add(other)
                if public_header:
                    used_public.add(other)
        if module not in RANKS:
            continue
        cmake = f"src/{module}/CMakeLists.txt"
        deps = declared_dependencies(os.path.join(root, cmake))
        if deps is None:
            problems.append(f"{cmake}: no brind_module() call")
            continue
        for other in sorted(used - deps["PUBLIC"] - deps["PRIVATE"]):
            scope = "PUBLIC" if other in used_public else "PRIVATE"
            problems.append(f"{cmake}: module {module} includes {other} headers but does not link "
                            f"brind_{other} (add it {scope})")
        for other in sorted(deps["PRIVATE"] & used_public):
            problems.append(f"{cmake}: brind_{other} must be PUBLIC: a public header of {module} includes it")
        for other in sorted(deps["PUBLIC"] & (used - used_public)):
            problems.append(f"{cmake}: brind_{other} must be PRIVATE: no public header of {module} includes it")
        for other in sorted((deps["PUBLIC"] | deps["PRIVATE"]) - used):
            problems.append(f"{cmake}: brind_{other} is linked but no file of {module} includes it")
    for rel, header in sorted(set(allowed) - allowed_seen):
        problems.append(f"{rel}: no longer includes {header}; remove the entry from ALLOWED")
    return problems


def run_check(check_tree, description, what):
    """The command line of a tree check: --root (the checkout by default), one line a problem,
    and exit status 1 when there is any."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    args = parser.parse_args()
    problems = check_tree(args.root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} {what} problem(s)")
        return 1
    return 0


def main():
    return run_check(check, __doc__.splitlines()[0], "layering")


if __name__ == "__main__":
    sys.exit(main())
