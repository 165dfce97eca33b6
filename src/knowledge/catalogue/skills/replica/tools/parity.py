#!/usr/bin/env python3
"""Feature parity from the feature list: the share of features built and tested, per area
and priority, weighted by each row's parity score (0-100).

    parity.py features.csv
"""
import csv
import sys
from collections import defaultdict

WEIGHT = {"must": 3, "should": 2, "could": 1}


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    rows = list(csv.DictReader(open(argv[1], encoding="utf-8")))
    areas = defaultdict(lambda: [0.0, 0.0])
    missing_musts = []
    for row in rows:
        w = WEIGHT.get(row.get("priority", "could").strip(), 1)
        score = float(row.get("parity") or 0) / 100 if row.get("status") in ("built", "tested") else 0.0
        areas[row["area"]][0] += w * score
        areas[row["area"]][1] += w
        if row.get("priority") == "must" and row.get("status") != "tested":
            missing_musts.append(row["feature"])
    total_done = sum(a[0] for a in areas.values())
    total = sum(a[1] for a in areas.values()) or 1
    for area, (done, weight) in sorted(areas.items()):
        print(f"{area:<16} {done / weight:6.0%}")
    print(f"{'overall':<16} {total_done / total:6.0%}")
    if missing_musts:
        print("must-haves not tested yet: " + ", ".join(missing_musts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
