#!/usr/bin/env python3
"""Turns row_bench's JSON into the table in README.md: per case, the fastest repetition."""
import json
import sys
from collections import OrderedDict


def main(path):
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    runs = {}
    family = {}
    held = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        variant, case = b["run_name"].split("/", 1)
        t = b["cpu_time"] * scale[b["time_unit"]]
        a = b.get("allocs/row", 0.0)
        key = (variant, case)
        if key not in runs or t < runs[key][0]:
            runs[key] = (t, a)
        if "MB held" in b:
            held[case] = max(held.get(case, 0.0), b["MB held"])
        family[case] = min(family.get(case, 1 << 30), b["family_index"])
    order = sorted(family, key=family.get)

    print("| case | floor ns | floor+validity ns | zelvora ns | zelvora/floor+validity | zelvora/floor "
          "| allocs/row zelvora | allocs/row floor | floor+zelvora's check ns |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    worst_valid = worst_floor = 0.0
    extra_allocs = 0.0
    for case in order:
        if ("zelvora", case) not in runs:
            continue
        f, fa = runs[("floor", case)]
        v, _ = runs[("floor_valid", case)]
        z, za = runs[("zelvora", case)]
        o, _ = runs.get(("floor_ownvalid", case), (float("nan"), 0))
        worst_valid = max(worst_valid, z / v)
        worst_floor = max(worst_floor, z / f)
        extra_allocs = max(extra_allocs, za - fa)
        print(f"| {case} | {f:.0f} | {v:.0f} | {z:.0f} | {z / v:.2f} | {z / f:.2f} | {za:.2f} | {fa:.2f} | {o:.0f} |")
    print()
    print(f"worst zelvora/floor+validity: {worst_valid:.2f}   worst zelvora/floor: {worst_floor:.2f}   "
          f"most allocs/row beyond the floor's: {extra_allocs:.2f}")
    print()
    column = [(c, runs[("column", c)]) for c in order if ("column", c) in runs]
    if column:
        print("| pattern from a column | ns/row | allocs/row | MB held |")
        print("|---|---:|---:|---:|")
        for case, (t, a) in column:
            mb = f"{held[case]:.1f}" if case in held else "-"
            print(f"| {case} | {t:.0f} | {a:.2f} | {mb} |")


if __name__ == "__main__":
    main(sys.argv[1])
