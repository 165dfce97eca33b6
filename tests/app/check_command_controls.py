#!/usr/bin/env python3
"""Every command in the command inventory has a control on the page: its name is quoted in
one of web/'s scripts or pages. A command with no caller there is a feature no user can
reach. The few that the page rightly never sends are listed below, each with its reason; a
reason that holds only while some work is undone names that work as a pattern of the page's
text, and the check fails once the page holds it. Prints each command without a caller (and
each listed one that has since gained one, whose reason no longer holds, or that left the
inventory) and fails."""
import pathlib
import re
import sys

INVENTORY_ROW = re.compile(r'^\s*\{"([^"]+)",\s*(?:sync|async),\s*"[a-z_]+"', re.M)
VENDOR = "vendor"

HOST = "called by the host, not the page"
COMING = "its module's controls come with that module's issue"
# The other half of the page's controls, built beside this change.

ALLOWED = {
    # The Mac build's page asks where a download may wait; this platform always answers null.
    "mac_temporary_place": "only the macOS page asks it; on this platform it answers null",
    # The host brings the main window back itself (tray, second start, show request) with
    # these steps; the page's own start asks for show and set_focus.
    "plugin:window|center": f"{HOST}: show_main_window centres a window off every screen",
    "plugin:window|unminimize": f"{HOST}: show_main_window",
    "plugin:window|focus": f"{HOST}: show_main_window (the page uses set_focus)",
    # Quitting is the tray menu's Quit, in the host; the page only restarts after an update.
    "plugin:process|exit": f"{HOST}: the tray menu's Quit",
    # The status line shows each call's measured speed; no screen has the speed meter this
    # feeds.
    "measures_speed": "no screen of this build shows the speed meter it feeds; the status line shows each call's speed",
    # A picture of the page's own view serves a page shown in a frame of the page itself,
    # which it would crop; the page has none (the browser pane and the phone preview are the
    # native pane, pictured by pane_browser_png). A frame of its own needs this command.
    "capture_pane_png": ("no page is shown in a frame of the page's own, whose picture this would take",
                         r"""\b(?:el|createElement)\(\s*['"]iframe['"]"""),
    # Modules whose page controls come with their own issues.
    **{name: "chrome: the page's cloud carrier calls it, and it comes with the account server's pairing"
       for name in ("chrome_cloud", "chrome_cloud_frame")},
    "link_preview": "its card belongs to an order form for promoted posts, which this program has no screen for",
    "pi_install_many": "the engine screen installs one package at a time with pi_install_package; "
                       "installing a list is for callers that script the engine",
}


def inventory_names(text):
    return INVENTORY_ROW.findall(text)


def page_text(web):
    parts = []
    for p in sorted(web.rglob("*")):
        if p.suffix in (".js", ".html") and VENDOR not in p.relative_to(web).parts:
            parts.append(p.read_text(encoding="utf-8"))
    return "\n".join(parts)


def quoted(name, text):
    return re.search(r"""['"`]""" + re.escape(name) + r"""['"`]""", text) is not None


def problems(names, text, allowed):
    out = []
    for name in names:
        if name in allowed:
            reason = allowed[name]
            if quoted(name, text):
                out.append(f"{name}: the page calls it now; take it off the allow-list")
            elif isinstance(reason, tuple) and re.search(reason[1], text):
                out.append(f"{name}: its reason no longer holds ({reason[0]}); give it its control")
        elif not quoted(name, text):
            out.append(f"{name}: no page script or page calls it")
    for name in sorted(set(allowed) - set(names)):
        out.append(f"{name}: on the allow-list but not in the inventory")
    return out


def main():
    inventory_file, web = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    names = inventory_names(inventory_file.read_text(encoding="utf-8"))
    if not names:
        print(f"no commands found in {inventory_file}", file=sys.stderr)
        return 1
    found = problems(names, page_text(web), ALLOWED)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
