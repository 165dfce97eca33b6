#!/usr/bin/env python3
"""Writes the C++ source that embeds the six site folders beside this script.

Each site is kept as index.html + style.css so it can be opened and edited in a browser;
the program hands out one self-contained document, so the stylesheet link is replaced by
an inline style element holding style.css. The build runs it:
    embed.py OUTPUT.cpp
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
SITES = ["landing", "store", "portfolio", "restaurant", "agency", "dashboard"]
LINK = '<link rel="stylesheet" href="style.css">'
DELIM = "brind_site"


def inline(site: str) -> str:
    html = (HERE / site / "index.html").read_text(encoding="utf-8")
    css = (HERE / site / "style.css").read_text(encoding="utf-8")
    if html.count(LINK) != 1:
        raise SystemExit(f"{site}/index.html must link style.css exactly once")
    doc = html.replace(LINK, "<style>\n" + css + "</style>")
    if ")" + DELIM + '"' in doc:
        raise SystemExit(f"{site} contains the raw-string delimiter")
    return doc


def main() -> None:
    out = [
        "// Generated at build time by embed.py from the site folders; edit those instead.",
        '#include "commands/template_sites/site_data.hpp"',
        "",
        "namespace brind::commands::detail {",
        "",
    ]
    for site in SITES:
        out.append(f'constexpr std::string_view k_site_{site} = R"{DELIM}(' + inline(site) + f'){DELIM}";')
        out.append("")
    out.append("}  // namespace brind::commands::detail")
    pathlib.Path(sys.argv[1]).write_text("\n".join(out) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
