#!/usr/bin/env python3
"""Every colour of the page is named once, in web/shared/tokens.css: the other style sheets of web/
use its custom properties only, so that the light and the dark set stay complete and their
contrast is judged in one place. Prints each colour written out elsewhere and fails."""
import argparse
import pathlib
import re
import sys

# Paths under web/; the vendored widgets keep their own style sheets.
TOKEN_SHEET = "shared/tokens.css"
VENDOR = "vendor"
# Hex colours, colour functions and the named colours (CSS Color 4) outside the token sheet.
# Keywords that are not colours of their own (transparent, currentColor, inherit) stay allowed.
HEX = re.compile(r"#[0-9a-fA-F]{3,8}\b")
FUNCTION = re.compile(r"\b(rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\(", re.I)
NAMED = {
    "black", "white", "red", "green", "blue", "yellow", "orange", "purple", "gray", "grey", "silver",
    "maroon", "navy", "teal", "olive", "lime", "aqua", "fuchsia", "pink", "brown", "gold", "crimson",
    "darkgray", "darkgrey", "lightgray", "lightgrey", "whitesmoke", "gainsboro", "darkred", "darkgreen",
    "darkblue", "steelblue", "tomato", "coral", "salmon", "beige", "ivory", "khaki", "indigo", "violet",
    # system colours follow the platform, not the theme
    "canvas", "canvastext", "buttonface", "buttontext", "field", "fieldtext", "highlight", "highlighttext",
    "graytext", "linktext", "visitedtext", "activetext", "mark", "marktext",
}
COLOUR_PROPERTY = re.compile(
    r"(?:^|[;{\s])((?:background(?:-color)?|color|border(?:-[a-z]+)*|outline(?:-color)?|fill|stroke|"
    r"box-shadow|text-shadow|caret-color|accent-color|text-decoration(?:-color)?|column-rule(?:-color)?))\s*:\s*([^;}]*)",
    re.I)
COMMENT = re.compile(r"/\*.*?\*/", re.S)


def findings(text):
    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    out = []
    for lineno, line in enumerate(text.splitlines(), 1):
        if HEX.search(line) or FUNCTION.search(line):
            out.append((lineno, line.strip()))
            continue
        for _prop, value in COLOUR_PROPERTY.findall(line):
            words = re.findall(r"(?<![-\w(])[a-zA-Z]+(?![-\w(])", value)
            if any(w.lower() in NAMED for w in words):
                out.append((lineno, line.strip()))
                break
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("web", type=pathlib.Path)
    args = parser.parse_args()
    bad = []
    sheets = sorted(p for p in args.web.rglob("*.css")
                    if p.relative_to(args.web).as_posix() != TOKEN_SHEET
                    and p.relative_to(args.web).parts[0] != VENDOR)
    if not sheets:
        print(f"no style sheets in {args.web}", file=sys.stderr)
        return 1
    for sheet in sheets:
        for lineno, line in findings(sheet.read_text(encoding="utf-8")):
            bad.append(f"{sheet.relative_to(args.web).as_posix()}:{lineno}: {line}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
