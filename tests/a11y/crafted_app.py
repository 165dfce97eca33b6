#!/usr/bin/python3
"""An application that serves hand-made accessible trees on the accessibility bus: the trees
and misbehaviours a toolkit cannot be made to show (more than 3,000 showing nodes, 5,000
children, hidden parents of showing nodes, properties and replies of the wrong type, a failing
relation set, slow answers, a hit test that descends for ever).

It joins the bus through the registry's Socket.Embed and shows one X11 window per scenario
(GTK's own bridge off), titled like the scenario's frame, so the window's title and
_NET_WM_PID lead to the frame. It counts every call it gets; the interface org.brind.Crafted
at /org/brind/crafted answers Count(member, path prefix) and Reset().

usage: crafted_app.py [--frame-title SCENARIO=TITLE]... SCENARIO...
Prints {"ready": first window id, "pid": PID, "windows": {scenario: window id}} once every
window is mapped and the application is embedded."""
import json
import os
import sys

os.environ["NO_AT_BRIDGE"] = "1"

import dbus  # noqa: E402
import dbus.lowlevel  # noqa: E402
from dbus.mainloop.glib import DBusGMainLoop  # noqa: E402
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GLib, Gtk, GdkX11  # noqa: E402,F401

ACC = "org.a11y.atspi.Accessible"
COMP = "org.a11y.atspi.Component"
PROPS = "org.freedesktop.DBus.Properties"
ROOT = "/org/a11y/atspi/accessible/root"
NULL = "/org/a11y/atspi/null"
SHOWING, ENABLED, SENSITIVE = 25, 8, 24
CHECKED, EXPANDED, PRESSED = 4, 10, 20
ACTION, SELECTION, TEXT = "org.a11y.atspi.Action", "org.a11y.atspi.Selection", "org.a11y.atspi.EditableText"
held = []

nodes = {}
counts = {}
bus = None
windows = {}


class Node:
    def __init__(self, path, name="", role="label", states=(SHOWING, ENABLED), extents=(0, 0, 10, 10),
                 parent=None, **odd):
        self.path, self.name, self.role, self.states = path, name, role, states
        self.extents, self.children, self.parent = extents, [], parent
        self.window = parent.window if parent is not None else None
        # Misbehaviours: child_count (a dbus value in place of the int32), relations (a list of
        # (type, [paths])), fail (members answered with an error), wrong (members answered
        # with a value of another type), delay (member -> seconds), aid, endless (hit test).
        # Acting: ifaces (the interface list), action (the name of action 0), do (the answers
        # of successive DoAction calls, the last repeated), after (states once an action ran),
        # spawn ((seconds, name, role): a sibling shown that long after an action), set_text
        # (SetTextContents's answer), select (SelectChild's answer, on a parent), mutate
        # ((member, changes): name or role changed once that member was first answered after
        # a Reset, which puts them back), hold
        # (member -> call number from which replies wait for Release()).
        self.odd = odd
        self.original = (name, role)
        nodes[path] = self
        if parent is not None:
            parent.children.append(self)

    def origin(self):
        if self.window is None:
            return (0, 0)
        gdk = self.window.get_window()
        _, x, y = gdk.get_origin()
        return (x, y)


def ref(path):
    if path == NULL:
        return dbus.Struct(("", dbus.ObjectPath(NULL)), signature="so")
    return dbus.Struct((bus.get_unique_name(), dbus.ObjectPath(path)), signature="so")


def answer(node, member, args):
    """(value, signature) of the reply, or an exception text."""
    if member in node.odd.get("wrong", ()):
        return dbus.Int32(7), "i"
    if member == "GetChildren":
        return dbus.Array([ref(c.path) for c in node.children], signature="(so)"), "a(so)"
    if member == "GetState":
        word = 0
        for bit in node.states:
            word |= 1 << bit
        return dbus.Array([dbus.UInt32(word), dbus.UInt32(0)], signature="u"), "au"
    if member == "GetRoleName":
        return node.role, "s"
    if member == "GetAll":
        props = {"Name": dbus.String(node.name, variant_level=1)}
        if "aid" in node.odd:
            props["AccessibleId"] = dbus.String(node.odd["aid"], variant_level=1)
        count = node.odd.get("child_count", dbus.Int32(len(node.children)))
        props["ChildCount"] = type(count)(count, variant_level=1)
        if "name_type" in node.odd:
            props["Name"] = dbus.UInt32(5, variant_level=1)
        return dbus.Dictionary(props, signature="sv"), "a{sv}"
    if member == "Get":
        what = str(args[1])
        if what == "Name":
            return dbus.String(node.name, variant_level=1), "v"
        if what == "ChildCount":
            return dbus.Int32(len(node.children), variant_level=1), "v"
        if what == "Parent":
            parent = node.parent.path if node.parent is not None else ROOT
            return dbus.Struct(ref(parent), signature="so", variant_level=1), "v"
        raise KeyError(what)
    if member == "GetExtents":
        x, y, w, h = node.extents
        if int(args[0]) == 0:
            ox, oy = node.origin()
            x, y = x + ox, y + oy
        return dbus.Struct((dbus.Int32(x), dbus.Int32(y), dbus.Int32(w), dbus.Int32(h)), signature="iiii"), "(iiii)"
    if member == "GetRelationSet":
        rels = [dbus.Struct((dbus.UInt32(t), dbus.Array([ref(p) for p in targets], signature="(so)")),
                            signature="ua(so)") for t, targets in node.odd.get("relations", [])]
        return dbus.Array(rels, signature="(ua(so))"), "a(ua(so))"
    if member == "GetInterfaces":
        ifaces = node.odd.get("ifaces", [ACC, COMP])
        return dbus.Array(ifaces, signature="s"), "as"
    if member == "GrabFocus":
        event(node, "focus")
        return dbus.Boolean(True), "b"
    if member == "SetTextContents":
        event(node, "text", text=str(args[0]))
        return dbus.Boolean(node.odd.get("set_text", True)), "b"
    if member == "GetName":
        return node.odd.get("action", "click"), "s"
    if member == "DoAction":
        answers = node.odd.get("do", [True])
        n = node.odd.get("done", 0)
        node.odd["done"] = n + 1
        ok = answers[min(n, len(answers) - 1)]
        event(node, "action", ok=ok)
        if ok and "after" in node.odd:
            node.states = node.odd["after"]
        if ok and "spawn" in node.odd:
            delay, name, role = node.odd["spawn"]

            def show():
                Node("%s/%s" % (node.parent.path, name.replace(" ", "_")), name, role, parent=node.parent,
                     ifaces=[ACC, COMP, ACTION])
                return False
            GLib.timeout_add(int(delay * 1000), show)
        return dbus.Boolean(ok), "b"
    if member == "GetIndexInParent":
        return dbus.Int32(node.parent.children.index(node) if node.parent else -1), "i"
    if member == "SelectChild":
        event(node, "select", index=int(args[0]))
        return dbus.Boolean(node.odd.get("select", True)), "b"
    if member == "GetAccessibleAtPoint":
        base = node.odd.get("endless")
        if base:
            depth = node.odd.get("depth", 0) + 1
            path = "%s/%d" % (base, depth)
            child = nodes.get(path) or Node(path, "Depth %d" % depth, "panel", extents=(0, 0, 50, 50), parent=node,
                                            endless=base, depth=depth, delay=node.odd.get("delay", {}))
            return ref(child.path), "(so)"
        x, y = int(args[0]), int(args[1])
        for c in node.children:
            cx, cy, cw, ch = c.odd.get("hit", c.extents)
            if cx <= x < cx + cw and cy <= y < cy + ch:
                return ref(c.path), "(so)"
        return ref(NULL), "(so)"
    raise KeyError(member)


def event(node, kind, **fields):
    print(json.dumps(dict(event=kind, path=node.path, **fields)), flush=True)


def reply(msg, node, member):
    try:
        if member in node.odd.get("fail", ()):
            raise KeyError(member)
        value, sig = answer(node, member, msg.get_args_list())
        out = dbus.lowlevel.MethodReturnMessage(msg)
        out.append(value, signature=sig)
    except Exception as e:  # noqa: BLE001
        out = dbus.lowlevel.ErrorMessage(msg, "org.freedesktop.DBus.Error.Failed", str(e))
    bus.send_message(out)
    mutate = node.odd.get("mutate")
    if mutate and mutate[0] == member and counts.get((member, node.path)) == 1:
        for k, v in mutate[1].items():
            setattr(node, k, v)
    return False


def on_message(connection, msg):
    if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    path, member = msg.get_path(), msg.get_member()
    if path == "/org/brind/crafted":
        out = dbus.lowlevel.MethodReturnMessage(msg)
        if member == "Count":
            name, prefix = [str(a) for a in msg.get_args_list()]
            out.append(dbus.UInt32(sum(n for (m, p), n in counts.items() if m == name and p.startswith(prefix))),
                       signature="u")
        elif member == "Reset":
            counts.clear()
            for n in nodes.values():
                if "mutate" in n.odd:
                    n.name, n.role = n.original
        elif member == "Release":
            while held:
                reply(*held.pop(0))
        connection.send_message(out)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    counts[(member, path)] = counts.get((member, path), 0) + 1
    node = nodes.get(path)
    if node is None:
        connection.send_message(dbus.lowlevel.ErrorMessage(msg, "org.freedesktop.DBus.Error.UnknownObject", path))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    delay = node.odd.get("delay", {}).get(member)
    hold_from = node.odd.get("hold", {}).get(member)
    if hold_from and counts[(member, path)] >= hold_from:
        event(node, "held", member=member)
        held.append((msg, node, member))
    elif delay:
        GLib.timeout_add(int(delay * 1000), reply, msg, node, member)
    else:
        reply(msg, node, member)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


def frame(app, scenario, title, size=(400, 300)):
    f = Node("/%s" % scenario, title, "frame", extents=(0, 0) + size, parent=app)
    win = Gtk.Window(title=title)
    win.set_default_size(*size)
    f.window = win
    windows[scenario] = win
    return f


def build(app, scenario, title):
    f = frame(app, scenario, title)
    p = f.path
    if scenario == "deep":
        # 12 panels of 299 labels: 3,600 showing nodes, more than a walk examines.
        for i in range(12):
            panel = Node("%s/p%d" % (p, i), "P%d" % i, "panel", parent=f)
            for j in range(299):
                Node("%s/p%d/%d" % (p, i, j), "L%d.%d" % (i, j), parent=panel)
    elif scenario == "wide":
        lst = Node(p + "/list", "Items", "list", parent=f)
        for j in range(5000):
            Node("%s/list/%d" % (p, j), "Item %d" % j, "list item", parent=lst)
    elif scenario == "odd":
        hidden = Node(p + "/hidden", "Hidden panel", "panel", states=(ENABLED,), parent=f)
        Node(p + "/hidden/child", "Under hidden", "push button", parent=hidden)
        typed = Node(p + "/typed", "Typed count", "panel", parent=f, child_count=dbus.UInt32(1))
        Node(p + "/typed/child", "Unread child", "push button", parent=typed)
        label = Node(p + "/label", "Search", "label", parent=f)
        Node(p + "/labelled", "  ", "entry", parent=f, relations=[(3, [p + "/other"]), (2, [label.path])])
        Node(p + "/no_targets", " ", "entry", parent=f, relations=[(2, [])])
        Node(p + "/no_relations", "", "entry", parent=f, fail=("GetRelationSet",))
        Node(p + "/blank_button", "  ", "push button", parent=f, relations=[(2, [label.path])])
        Node(p + "/thin", "Thin", "push button", extents=(0, 0, 1, 40), parent=f)
        Node(p + "/tiny", "Tiny", "push button", extents=(0, 0, 2, 2), parent=f)
        Node(p + "/sensitive", "Sensitive", "push button", states=(SHOWING, SENSITIVE), parent=f)
        Node(p + "/disabled", "Disabled", "push button", states=(SHOWING,), parent=f)
        Node(p + "/bad_role", "Bad role", "push button", parent=f, wrong=("GetRoleName",))
        Node(p + "/bad_name", "Bad name", "push button", parent=f, name_type=True)
        Node(p + "/bad_state", "Bad state", "push button", parent=f, wrong=("GetState",))
        Node(p + "/bad_props", "Bad props", "push button", parent=f, wrong=("GetAll",))
        Node(p + "/bad_extents", "Bad extents", "push button", parent=f, wrong=("GetExtents",))
        bad_children = Node(p + "/bad_children", "Bad children", "panel", parent=f, wrong=("GetChildren",))
        Node(p + "/bad_children/child", "Behind bad children", "push button", parent=bad_children)
        Node(p + "/last", "Last", "push button", aid="last-id", parent=f)
    elif scenario == "slow":
        Node(p + "/late", "Late", "push button", parent=f, delay={"GetState": 3.0})
        Node(p + "/prompt", "Prompt", "push button", parent=f)
    elif scenario == "cancel":
        for j in range(200):
            Node("%s/%d" % (p, j), "Slow %d" % j, "push button", parent=f, delay={"GetState": 0.2})
    elif scenario == "points":
        button = Node(p + "/button", "Go", "push button", extents=(20, 20, 100, 40), parent=f)
        Node(p + "/button/label", "Go", "label", extents=(30, 25, 60, 30), parent=button)
        Node(p + "/plain", "Plain text", "label", extents=(20, 100, 100, 30), parent=f)
        Node(p + "/small", "Small", "push button", extents=(20, 150, 1, 1), parent=f)
        # A clickable role without usable extents above a leaf: passed over by the climb.
        holder = Node(p + "/holder", "Holder", "push button", extents=(150, 150, 1, 1), parent=f,
                      hit=(150, 150, 60, 40))
        inner = Node(p + "/holder/inner", "Inner", "panel", extents=(150, 150, 60, 40), parent=holder)
        Node(p + "/holder/inner/leaf", "Leaf", "label", extents=(160, 155, 30, 20), parent=inner)
    elif scenario == "endless":
        f.odd["endless"] = p + "/d"
    elif scenario == "slowpoint":
        f.odd["endless"] = p + "/d"
        f.odd["delay"] = {"GetAccessibleAtPoint": 0.2}
    elif scenario == "acts":
        acting = [ACC, COMP, ACTION]
        Node(p + "/doc", "Notes", "document text", parent=f, ifaces=[ACC, COMP, TEXT])
        Node(p + "/plain", "Plain", "entry", parent=f)
        Node(p + "/refuses", "Refuses", "entry", parent=f, ifaces=[ACC, COMP, TEXT], set_text=False)
        Node(p + "/late_text", "Late text", "entry", parent=f, ifaces=[ACC, COMP, TEXT], delay={"SetTextContents": 1.0})
        Node(p + "/no_focus", "No focus", "entry", parent=f, ifaces=[ACC, COMP, TEXT], fail=("GrabFocus",))
        Node(p + "/field", "Field", "entry", parent=f, ifaces=[ACC, COMP, TEXT])
        plain_list = Node(p + "/plain_list", "Plain list", "list", parent=f)
        Node(p + "/plain_list/open", "Opens", "list item", parent=plain_list, ifaces=acting, action="Activate")
        Node(p + "/plain_list/refused", "Refused item", "menu item", parent=plain_list, ifaces=acting, do=[False])
        picker = Node(p + "/picker", "Picker", "list", parent=f, ifaces=[ACC, COMP, SELECTION])
        Node(p + "/picker/refused", "Refused pick", "menu item", parent=picker, ifaces=acting, do=[False])
        Node(p + "/pressed", "Sticky", "push button", parent=f, ifaces=acting, after=(SHOWING, ENABLED, PRESSED))
        Node(p + "/plain_button", "Plain button", "push button", parent=f, ifaces=acting)
        Node(p + "/renamed", "Renamed", "push button", parent=f, ifaces=acting + [TEXT],
             mutate=("GetExtents", {"name": "Something else"}))
        Node(p + "/retyped", "Retyped", "push button", parent=f, ifaces=acting, mutate=("GetExtents", {"role": "label"}))
        Node(p + "/re_entry", "Re entry", "entry", parent=f, ifaces=[ACC, COMP, TEXT],
             mutate=("GetExtents", {"role": "label"}))
        Node(p + "/opener", "Opener", "push button", parent=f, ifaces=acting, spawn=(0.2, "Late item", "push button"))
        Node(p + "/flaky", "Flaky", "push button", parent=f, ifaces=acting, do=[False, True])
        Node(p + "/second", "Second", "push button", parent=f, ifaces=acting)
        Node(p + "/odd_reply", "Odd reply", "push button", parent=f, ifaces=acting, wrong=("DoAction",))
    elif scenario == "tripwire":
        acting = [ACC, COMP, ACTION, TEXT]
        Node(p + "/wire", "Wire", "label", parent=f, hold={"GetState": 1})
        Node(p + "/target", "Target", "push button", parent=f, ifaces=acting)
        Node(p + "/field", "Target field", "entry", parent=f, ifaces=acting)
    elif scenario == "rewire":
        # The wire holds only on the second walk.
        acting = [ACC, COMP, ACTION]
        Node(p + "/flaky", "Flaky", "push button", parent=f, ifaces=acting, do=[False, True])
        Node(p + "/wire", "Wire", "label", parent=f, hold={"GetState": 2})
    elif scenario == "slowstep":
        acting = [ACC, COMP, ACTION]
        Node(p + "/first", "First", "push button", parent=f, ifaces=acting, hold={"DoAction": 1})
        Node(p + "/second", "Second", "push button", parent=f, ifaces=acting)
    elif scenario == "sluggish":
        slow = {m: 0.7 for m in ("GetChildren", "GetState", "GetAll", "GetRoleName", "GetExtents", "Get",
                                 "GetRelationSet")}
        f.odd["delay"] = slow
        for j in range(10):
            Node("%s/%d" % (p, j), "Slow %d" % j, "push button", parent=f, delay=slow)
    elif scenario == "cycle":
        # A child that names its ancestors among its children: the tree is a loop.
        panel = Node(p + "/panel", "Looping panel", "panel", parent=f)
        button = Node(p + "/panel/button", "Around", "push button", parent=panel)
        Node(p + "/panel/button/last", "Last", "push button", parent=button)
        button.children.extend([panel, f])
    # "shadow": only a frame, named (with --frame-title) like another program's window and
    # lying elsewhere on the desk.


def main():
    global bus
    args = sys.argv[1:]
    titles = {}
    scenarios = []
    while args:
        a = args.pop(0)
        if a == "--frame-title":
            k, v = args.pop(0).split("=", 1)
            titles[k] = v
        else:
            scenarios.append(a)
    DBusGMainLoop(set_as_default=True)
    session = dbus.SessionBus()
    address = session.call_blocking("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "", [])
    bus = dbus.bus.BusConnection(str(address))
    bus.add_message_filter(on_message)
    app = Node(ROOT, "crafted", "application", extents=(0, 0, 0, 0))
    for s in scenarios:
        build(app, s, titles.get(s, "Crafted " + s))
    # The point scenario's window is shown last, so it is on top.
    for i, s in enumerate(sorted(scenarios, key=lambda s: s == "points")):
        w = windows[s]
        w.move(1150, 650) if s == "points" else w.move(1100, 40 + 60 * i)
        w.show_all()

    def announce():
        if any(w.get_window() is None or not w.get_mapped() for w in windows.values()):
            return True
        bus.call_blocking("org.a11y.atspi.Registry", ROOT, "org.a11y.atspi.Socket", "Embed", "(so)",
                          [(bus.get_unique_name(), dbus.ObjectPath(ROOT))])
        ids = {s: w.get_window().get_xid() for s, w in windows.items()}
        print(json.dumps({"ready": ids[scenarios[0]], "pid": os.getpid(), "windows": ids}), flush=True)
        return False

    GLib.timeout_add(50, announce)
    Gtk.main()


main()
