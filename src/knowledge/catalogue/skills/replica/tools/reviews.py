#!/usr/bin/env python3
"""Ranks what users complain about in a CSV of reviews (columns: rating, text).

    reviews.py reviews.csv [--top 15]

Low-rated reviews count double. The themes are keyword groups; add your own below.
"""
import csv
import sys
from collections import Counter

THEMES = {
    "crashes and bugs": ["crash", "bug", "freeze", "broken", "error", "glitch"],
    "slow": ["slow", "lag", "loading", "takes forever"],
    "price and paywall": ["expensive", "price", "subscription", "paywall", "pay", "premium"],
    "ads": ["ads", "advert", "commercial"],
    "sync and data loss": ["sync", "lost", "deleted", "disappeared", "backup"],
    "login and account": ["login", "log in", "sign in", "password", "account"],
    "confusing": ["confusing", "hard to use", "complicated", "can't find", "unclear"],
    "support": ["support", "no response", "customer service"],
    "missing features": ["wish", "missing", "please add", "no option", "would be nice"],
}


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    top = int(argv[argv.index("--top") + 1]) if "--top" in argv else 15
    counts = Counter()
    examples = {}
    for row in csv.DictReader(open(argv[1], encoding="utf-8")):
        text = (row.get("text") or "").lower()
        weight = 2 if (row.get("rating") or "5").strip() in ("1", "2") else 1
        for theme, words in THEMES.items():
            if any(w in text for w in words):
                counts[theme] += weight
                examples.setdefault(theme, row.get("text", "")[:140])
    for theme, n in counts.most_common(top):
        print(f"{n:5}  {theme}: \"{examples[theme]}\"")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
