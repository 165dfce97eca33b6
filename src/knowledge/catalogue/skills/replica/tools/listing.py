#!/usr/bin/env python3
"""Checks a store listing file (see templates/listing.example.json) before launch.

    listing.py listing.json
"""
import json
import os
import sys

LIMITS = {"name": 30, "subtitle": 30, "description": 4000}
REQUIRED = ["name", "subtitle", "description", "category", "support_email", "privacy_policy_url", "screenshots"]


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    listing = json.load(open(argv[1], encoding="utf-8"))
    problems = []
    for key in REQUIRED:
        if not listing.get(key):
            problems.append(f"missing {key}")
    for key, limit in LIMITS.items():
        if len(listing.get(key, "")) > limit:
            problems.append(f"{key} is {len(listing[key])} characters; keep it under {limit}")
    if "example.com" in json.dumps(listing):
        problems.append("still uses example.com addresses")
    base = os.path.dirname(os.path.abspath(argv[1]))
    shots = listing.get("screenshots", [])
    if len(shots) < 3:
        problems.append("add at least 3 screenshots")
    for shot in shots:
        if not os.path.exists(os.path.join(base, shot)):
            problems.append(f"screenshot not found: {shot}")
    for p in problems:
        print("- " + p)
    print("listing looks ready" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
