"""Prints the medians of a solvane_kernels_bench JSON file as a Markdown table.

Usage: python bench/kernels_table.py results.json

Compute floor: k * d * 3 operations (subtract, multiply, add) at one 512-bit
vector per clock cycle, that is 16 float32 or 8 float64 lanes; the cycle
length is the median of the "clock" benchmark. Read floor: the "read"
benchmark, a plain pass over as many bytes as the centers hold. The floor is
the larger of the two. Times are CPU-time medians in ns; batch times are per row.
"""

import json
import re
import sys

NAME = re.compile(r"^(\w+)/(?:(\w+)/)?(f32|f64)/k:(\d+)/d:(\d+)_median$")


def main(path):
    with open(path) as f:
        report = json.load(f)
    cycle_ns = None
    rows = {}
    for bench in report["benchmarks"]:
        name = bench["name"]
        if name == "clock_median":
            cycle_ns = bench["cycle"] * 1e9
            continue
        match = NAME.match(name)
        if not match:
            continue
        mode, variant, precision, k, d = match.groups()
        ns = bench["per_row"] * 1e9 if mode == "batch" else bench["cpu_time"]
        key = (precision, int(k), int(d))
        column = mode if mode in ("metric", "read") else f"{mode} {variant}"
        rows.setdefault(key, {})[column] = ns
    columns = ["read", "metric"] + [
        f"{mode} {variant}"
        for variant in ("portable", "avx2", "avx512")
        for mode in ("assign", "batch")
    ]
    columns = [c for c in columns if any(c in r for r in rows.values())]
    context = report["context"]
    print(f"cycle {cycle_ns:.4f} ns ({1 / cycle_ns:.2f} GHz), "
          f"detected variant {context.get('kernel_variant', '?')}")
    print()
    print("| dtype | k | d | compute floor | " + " | ".join(columns)
          + " | best assign / floor | best batch / compute floor |")
    print("|" + "---|" * (len(columns) + 6))
    for (precision, k, d), values in sorted(rows.items()):
        lanes = 16 if precision == "f32" else 8
        compute = k * d * 3 / lanes * cycle_ns
        floor = max(compute, values["read"])
        assign = min(v for c, v in values.items() if c.startswith("assign"))
        batch = min(v for c, v in values.items() if c.startswith("batch"))
        cells = [f"{values[c]:,.0f}" if c in values else "" for c in columns]
        print(f"| {precision} | {k} | {d} | {compute:,.0f} | " + " | ".join(cells)
              + f" | {assign / floor:.2f} | {batch / compute:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1])
