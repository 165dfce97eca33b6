#!/usr/bin/env python3
"""WCAG contrast ratios.

    contrast.py FOREGROUND BACKGROUND        e.g. contrast.py "#1B1F2A" "#FFFFFF"
    contrast.py --tokens tokens.json         checks every colour against surface and background
"""
import json
import sys


def luminance(hex_colour):
    h = hex_colour.lstrip("#")
    if len(h) == 3:
        h = "".join(c * 2 for c in h)
    channels = [int(h[i:i + 2], 16) / 255 for i in (0, 2, 4)]
    lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def verdict(r):
    return "AAA" if r >= 7 else "AA" if r >= 4.5 else "AA large text only" if r >= 3 else "FAIL"


def main(argv):
    if len(argv) == 3 and argv[1] == "--tokens":
        colours = json.load(open(argv[2], encoding="utf-8"))["color"]
        failed = False
        for back in ("surface", "background"):
            for name, value in colours.items():
                if name in ("surface", "background"):
                    continue
                r = ratio(value, colours[back])
                failed |= r < 4.5 and name in ("text", "muted")
                print(f"{name:>10} on {back:<10} {r:5.2f}  {verdict(r)}")
        return 1 if failed else 0
    if len(argv) == 3:
        r = ratio(argv[1], argv[2])
        print(f"{r:.2f}  {verdict(r)}")
        return 0 if r >= 4.5 else 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
