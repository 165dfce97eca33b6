#!/usr/bin/python3
"""Walks an application's top-level object named like the window, with pyatspi, the way the
walk under test does (pre-order, showing nodes only, ChildCount children, at most 300 children
of a node and 3000 nodes), and prints one JSON line per node with usable screen extents:
{"name", "role", "x", "y", "width", "height"} (the role as AT-SPI names it).

usage: oracle_walk.py PID TITLE [REPEAT]  (with REPEAT, prints only the median time in seconds)"""
import json
import sys
import time

import pyatspi

# Role names whose blank-named nodes take the name of their label.
LABELLED_ROLES = {"text", "entry", "editbar", "text box", "password text", "slider", "spin button", "combo box"}


def label_of(node):
    for rel in node.getRelationSet():
        if rel.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            return rel.getTarget(0).name if rel.getNTargets() > 0 else None
    return None


def frames(pid, title):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for top in app:
            if top is not None and top.name.strip() == title.strip():
                yield top


def walk(top):
    out = []
    count = 0
    stack = [top[i] for i in reversed(range(top.childCount))]
    while stack:
        node = stack.pop()
        count += 1
        if count > 3000:
            break
        try:
            if not node.getState().contains(pyatspi.STATE_SHOWING):
                continue
            name, role, _ = node.name, node.getRoleName(), node.accessibleId
            e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if e.width >= 2 and e.height >= 2:
                if not name.strip() and role in LABELLED_ROLES:
                    try:
                        label = label_of(node)
                    except Exception:
                        label = None
                    if label is not None:
                        name = label
                out.append({"name": name, "role": role, "x": e.x, "y": e.y, "width": e.width, "height": e.height})
            n = node.childCount
            if n >= 1:
                stack.extend(reversed([node[i] for i in range(min(n, 300))]))
        except Exception:
            continue
    return out


def main():
    pid, title = int(sys.argv[1]), sys.argv[2]
    tops = list(frames(pid, title))
    if len(tops) != 1:
        sys.exit("no single frame named %r in process %d" % (title, pid))
    if len(sys.argv) > 3:
        times = []
        for _ in range(int(sys.argv[3])):
            start = time.monotonic()
            walk(tops[0])
            times.append(time.monotonic() - start)
        times.sort()
        print(times[len(times) // 2])
        return
    for rec in walk(tops[0]):
        print(json.dumps(rec))


main()
