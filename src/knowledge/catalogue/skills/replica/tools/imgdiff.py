#!/usr/bin/env python3
"""Compares two screenshots and writes an image of where they differ.

    imgdiff.py A.png B.png [DIFF.png] [--threshold 24]

Prints the share of pixels that differ. Needs Pillow (pip install pillow).
"""
import sys

from PIL import Image, ImageChops


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    threshold = int(argv[argv.index("--threshold") + 1]) if "--threshold" in argv else 24
    if "--threshold" in argv:
        args.remove(str(threshold))
    if len(args) < 2:
        print(__doc__)
        return 2
    a = Image.open(args[0]).convert("RGB")
    b = Image.open(args[1]).convert("RGB").resize(a.size)
    diff = ImageChops.difference(a, b).convert("L")
    mask = diff.point(lambda v: 255 if v > threshold else 0)
    changed = sum(1 for v in mask.getdata() if v)
    share = changed / (a.size[0] * a.size[1])
    print(f"{share:.1%} of pixels differ (threshold {threshold})")
    if len(args) > 2:
        overlay = Image.blend(a, Image.new("RGB", a.size, (255, 0, 80)), 0.0)
        overlay.paste((255, 0, 80), mask=mask)
        Image.blend(a, overlay, 0.6).save(args[2])
        print(f"wrote {args[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
