#!/usr/bin/python3
"""A stand-in for the desktop portal on a private session bus: org.freedesktop.portal.Desktop
with its Request and Session objects, RemoteDesktop, ScreenCast, GlobalShortcuts and (unless
--no-registry) the host Registry, in their published signatures. A control object
(org.brind.StandIn at /org/brind/StandIn) scripts how each question is answered and how input
calls behave, sends the portal's own signals, and hands back every call it received.

  stand_in_portal.py [--no-registry]

Prints "ready" on standard output once the name is owned.
"""

import json
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
GS = "org.freedesktop.portal.GlobalShortcuts"
RD = "org.freedesktop.portal.RemoteDesktop"
SC = "org.freedesktop.portal.ScreenCast"
REGISTRY = "org.freedesktop.host.portal.Registry"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "org.brind.StandIn"


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return repr(value)


def sender_component(unique):
    return unique.lstrip(":").replace(".", "_")


def pair(value):
    return dbus.Struct((dbus.Int32(value[0]), dbus.Int32(value[1])), variant_level=1)


def stream_dict(info):
    out = {}
    for key, value in info.items():
        out[key] = pair(value) if key in ("position", "size") else dbus.String(str(value), variant_level=1)
    return dbus.Dictionary(out, signature="sv")


class Repeated:
    """A results dictionary that gives the named keys twice on the wire."""

    def __init__(self, entries, twice):
        self.pairs = list(entries.items()) + [(k, entries[k]) for k in twice if k in entries]

    def items(self):
        return list(self.pairs)

    def keys(self):
        return [k for k, _ in self.pairs]

    def __iter__(self):
        return iter(self.keys())

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __len__(self):
        return len(self.pairs)


class Sessions(dbus.service.FallbackObject):
    """Every session object: Close is recorded with the session's path."""

    def __init__(self, bus, portal):
        super().__init__(bus, PATH + "/session")
        self.portal = portal

    @dbus.service.method(SESSION, in_signature="", out_signature="", sender_keyword="sender", rel_path_keyword="rel")
    def Close(self, sender=None, rel=None):
        self.portal.record(SESSION, "Close", sender, [PATH + "/session" + str(rel)])


# CreateSession exists on three interfaces; dbus-python finds the one of a call's interface
# along the class hierarchy, so each lives in a class of its own.
class RemoteDesktopCreate(dbus.service.Object):
    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def CreateSession(self, options, sender=None, ok=None, err=None):
        self.question(RD, "CreateSession", sender, [options], options, ok)


class ScreenCastCreate(dbus.service.Object):
    @dbus.service.method(SC, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def CreateSession(self, options, sender=None, ok=None, err=None):
        self.question(SC, "CreateSession", sender, [options], options, ok)


class Portal(RemoteDesktopCreate, ScreenCastCreate):
    def __init__(self, bus, registry):
        super().__init__(bus, PATH)
        self.bus = bus
        self.registry = registry
        self.calls = []
        # member -> {"mode", "code", "results"}; a script is used once, then the default.
        self.scripts = {}
        self.input_mode = "ok"
        self.input_stalled = []  # callbacks never answered
        # (interface, name) -> value; None: the property is missing.
        self.properties = {(GS, "version"): 1, (RD, "version"): 2, (SC, "version"): 4,
                           (RD, "AvailableDeviceTypes"): 3}
        self.tokens_issued = 0
        self.last_token = None
        self.offered_token = {}  # session path -> restore_token of its SelectDevices

    # ---- recording and scripting ----

    def record(self, interface, member, sender, args):
        self.calls.append({"interface": interface, "member": member, "sender": str(sender),
                           "args": plain(list(args))})

    def default_start(self, session):
        # A grant of keyboard and pointer on one screen with a new token; asked only when the
        # device request did not bring back the last token.
        offered = self.offered_token.get(session)
        self.calls.append({"interface": RD, "member": "StartGrant", "sender": "", "args": [session],
                           "asked": not (offered is not None and offered == self.last_token)})
        self.tokens_issued += 1
        self.last_token = "stand-in-token-%d" % self.tokens_issued
        return self.build_results({"devices": 3, "streams": [[51, {"position": [0, 0], "size": [1920, 1080]}]],
                                   "restore_token": self.last_token})

    def results_for(self, member, script, options, session_path):
        if "results" in script:
            return script["results"]
        if member == "CreateSession":
            return {"session_handle": dbus.ObjectPath(session_path)}
        if member == "Start":
            return self.default_start(session_path)
        if member == "BindShortcuts":
            return {"shortcuts": dbus.Array([("stop-computer-use",
                                              {"trigger_description": dbus.String("Shift+Escape", variant_level=1)})],
                                            signature="(sa{sv})")}
        return {}

    def build_results(self, spec):
        # Scripted results: {"shortcuts": [[id, trigger or null], ...] or "bad"}, "session_handle".
        out = {}
        for key, value in spec.items():
            if key == "shortcuts" and value == "bad":
                out[key] = dbus.String("not a list", variant_level=1)
            elif key == "shortcuts":
                entries = []
                for entry in value:
                    info = {}
                    if len(entry) > 1 and entry[1] is not None:
                        info["trigger_description"] = dbus.String(entry[1], variant_level=1)
                    if len(entry) > 2:
                        info["trigger_description_again"] = dbus.String(entry[2], variant_level=1)
                    entries.append((entry[0], dbus.Dictionary(info, signature="sv")))
                out[key] = dbus.Array(entries, signature="(sa{sv})", variant_level=1)
            elif key == "session_handle":
                out[key] = dbus.ObjectPath(value, variant_level=1)
            elif key == "devices":
                out[key] = (dbus.UInt32(value, variant_level=1) if isinstance(value, int)
                            else dbus.String(str(value), variant_level=1))
            elif key == "streams":
                out[key] = dbus.Array([(dbus.UInt32(node), stream_dict(info)) for node, info in value],
                                      signature="(ua{sv})", variant_level=1)
            elif key == "duplicate":
                continue
            else:
                out[key] = dbus.String(str(value), variant_level=1)
        if "duplicate" in spec:
            return Repeated(out, spec["duplicate"])
        return out

    def send_response(self, path, code, results, body="good"):
        msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
        if body == "undecodable":
            msg.append("not a response", signature="s")
        elif body == "bad_code":
            msg.append("zero", dbus.Dictionary(results, signature="sv"), signature="sa{sv}")
        else:
            if not isinstance(results, Repeated):
                results = dbus.Dictionary(results, signature="sv")
            msg.append(dbus.UInt32(code), results, signature="ua{sv}")
        self.bus.send_message(msg)

    def question(self, interface, member, sender, args, options, ok):
        self.record(interface, member, sender, args)
        token = str(options.get("handle_token", "t"))
        path = "%s/request/%s/%s" % (PATH, sender_component(sender), token)
        session_path = None
        if "session_handle_token" in options:
            session_path = "%s/session/%s/%s" % (PATH, sender_component(sender), options["session_handle_token"])
        # A script for "Interface.Member" comes before one for the member on any interface.
        script = self.scripts.pop(interface + "." + member, None)
        if script is None:
            script = self.scripts.pop(member, {})
        mode = script.get("mode", "now")
        code = script.get("code", 0)
        if "results" in script:
            results = self.build_results(script["results"])
        else:
            results = self.results_for(member, script, options, session_path if member != "Start" else str(args[0]))
        body = script.get("body", "good")
        if mode == "silent":
            return  # the method call itself is never answered
        answer_path = path if mode != "other_path" else path + "x"
        if mode == "before":
            self.send_response(answer_path, code, results, body)
            ok(dbus.ObjectPath(path))
            return
        ok(dbus.ObjectPath(path))
        if mode == "never":
            return
        delay = int(script.get("delay_ms", 0))
        GLib.timeout_add(delay, lambda: (self.send_response(answer_path, code, results, body), False)[1])

    def input(self, interface, member, sender, args, ok, err):
        self.record(interface, member, sender, args)
        if self.input_mode == "fail":
            err(dbus.exceptions.DBusException("the session is closed", name="org.freedesktop.portal.Error.Failed"))
        elif self.input_mode == "stall":
            self.input_stalled.append(ok)
        else:
            ok()

    # ---- GlobalShortcuts ----

    @dbus.service.method(GS, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def CreateSession(self, options, sender=None, ok=None, err=None):
        self.question(GS, "CreateSession", sender, [options], options, ok)

    @dbus.service.method(GS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None, ok=None, err=None):
        self.question(GS, "BindShortcuts", sender, [session, shortcuts, parent, options], options, ok)

    @dbus.service.signal(GS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(GS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session, shortcuts):
        pass

    # ---- RemoteDesktop and ScreenCast ----

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def SelectDevices(self, session, options, sender=None, ok=None, err=None):
        self.offered_token[str(session)] = str(options["restore_token"]) if "restore_token" in options else None
        self.question(RD, "SelectDevices", sender, [session, options], options, ok)

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def Start(self, session, parent, options, sender=None, ok=None, err=None):
        self.question(RD, "Start", sender, [session, parent, options], options, ok)

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def SelectSources(self, session, options, sender=None, ok=None, err=None):
        self.question(SC, "SelectSources", sender, [session, options], options, ok)

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def NotifyKeyboardKeysym(self, session, options, keysym, state, sender=None, ok=None, err=None):
        self.input(RD, "NotifyKeyboardKeysym", sender, [session, options, keysym, state], ok, err)

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def NotifyPointerButton(self, session, options, button, state, sender=None, ok=None, err=None):
        self.input(RD, "NotifyPointerButton", sender, [session, options, button, state], ok, err)

    @dbus.service.method(RD, in_signature="oa{sv}ui", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def NotifyPointerAxisDiscrete(self, session, options, axis, steps, sender=None, ok=None, err=None):
        self.input(RD, "NotifyPointerAxisDiscrete", sender, [session, options, axis, steps], ok, err)

    @dbus.service.method(RD, in_signature="oa{sv}udd", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def NotifyPointerMotionAbsolute(self, session, options, stream, x, y, sender=None, ok=None, err=None):
        self.input(RD, "NotifyPointerMotionAbsolute", sender, [session, options, stream, x, y], ok, err)

    # ---- host Registry ----

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        if not self.registry:
            raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")
        self.record(REGISTRY, "Register", sender, [app_id, options])

    # ---- properties ----

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        key = (str(interface), str(name))
        if key in self.properties and self.properties[key] is not None:
            value = self.properties[key]
            return dbus.UInt32(value) if isinstance(value, int) else dbus.String(str(value))
        raise dbus.exceptions.DBusException("No such property", name="org.freedesktop.DBus.Error.InvalidArgs")


class Control(dbus.service.Object):
    def __init__(self, bus, portal, loop):
        super().__init__(bus, "/org/brind/StandIn")
        self.portal = portal
        self.loop = loop

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def Script(self, member, script_json):
        """The next call of `member` answers by the script: {"mode": now|before|never|
        other_path|silent (no method reply), "delay_ms", "code", "body": good|undecodable|bad_code, "results"}.
        Start's results: {"devices": N or a text, "streams": [[node, {"position": [x, y], "size": [w, h],
        other keys}], ...], "restore_token": text, "duplicate": [keys sent twice]}; without a script Start
        grants devices 3 on one 1920x1080 screen (node 51) with a new token, and records a StartGrant
        call whose "asked" is false when SelectDevices brought back the last token."""
        self.portal.scripts[str(member)] = json.loads(str(script_json))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetInput(self, mode):
        """ok, fail (an error reply) or stall (never answered)."""
        self.portal.input_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="sss", out_signature="")
    def SetProperty(self, interface, name, value_json):
        """A property's value (a number is a u, anything else a text); null: missing."""
        self.portal.properties[(str(interface), str(name))] = json.loads(str(value_json))

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def ReleaseStalled(self):
        """Answers every stalled input call."""
        stalled, self.portal.input_stalled = self.portal.input_stalled, []
        for ok in stalled:
            ok()

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.portal.calls)

    @dbus.service.method(CONTROL, in_signature="os", out_signature="")
    def EmitActivated(self, session, shortcut):
        self.portal.Activated(session, shortcut, dbus.UInt64(1), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="os", out_signature="")
    def EmitShortcutsChanged(self, session, shortcuts_json):
        entries = []
        for entry in json.loads(str(shortcuts_json)):
            info = {}
            if len(entry) > 1 and entry[1] is not None:
                info["trigger_description"] = dbus.String(entry[1], variant_level=1)
            entries.append((entry[0], dbus.Dictionary(info, signature="sv")))
        self.portal.ShortcutsChanged(session, dbus.Array(entries, signature="(sa{sv})"))

    @dbus.service.method(CONTROL, in_signature="o", out_signature="")
    def CloseSession(self, session):
        """The user closes a session: its Closed signal."""
        msg = dbus.lowlevel.SignalMessage(str(session), SESSION, "Closed")
        msg.append(dbus.Dictionary({}, signature="sv"), signature="a{sv}")
        self.portal.bus.send_message(msg)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Leave(self):
        """Leaves the bus: the connection closes and the program ends."""
        GLib.idle_add(self.loop.quit)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    portal = Portal(bus, registry="--no-registry" not in sys.argv[1:])
    Control(bus, portal, loop)
    Sessions(bus, portal)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop.run()
    del name
    bus.close()


if __name__ == "__main__":
    main()
