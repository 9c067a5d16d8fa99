"""Prints the medians of a solvane_kernels_bench JSON file as a Markdown table.

Usage: python bench/kernels_table.py results.json

Compute floor: k * d * 3 operations (subtract, multiply, add) at one 512-bit
vector per clock cycle, that is 16 float32 or 8 float64 lanes; the cycle
length is the median of the "clock" benchmark. Read floor: the "read"
benchmark, a plain pass over as many bytes as the centers hold. The floor is
the larger of the two. Times are CPU-time medians in ns; batch times are per row.

A second table sets the certified int8 prefilter beside the full scan on the
same unit centers and query sets, with the prefilter's candidates per query
(after the first int8 stage, and measured exactly after the second) and the
queries it left to the full scan, one row per int8 kernel set; a third
splits a prefiltered batch row into its stages.
"""

import json
import re
import sys

NAME = re.compile(r"^(\w+)/(?:(\w+)/)?(f32|f64)/k:(\d+)/d:(\d+)_median$")
PREFILTER = re.compile(
    r"^(assign|batch)/(full_scan|prefilter_[\w-]+)/f32/k:(\d+)/d:(\d+)/(.+)_median$")
STAGE = re.compile(r"^stage/(prepare|first)/([\w-]+)/f32/k:(\d+)/d:(\d+)(?:/rows:(\d+))?_median$")


def print_prefilter_table(report):
    rows = {}
    for bench in report["benchmarks"]:
        match = PREFILTER.match(bench["name"])
        if not match:
            continue
        mode, search, k, d, query_set = match.groups()
        entry = rows.setdefault((int(k), int(d), query_set), {})
        entry[f"{mode} {search}"] = bench["per_row"] * 1e9 if mode == "batch" else bench["cpu_time"]
        if mode == "assign" and search != "full_scan":
            entry[f"counts {search}"] = bench
    if not rows:
        return
    print()
    print("| k | d | queries | int8 kernels | assign full scan | assign prefilter | speed-up"
          " | batch full scan | batch prefilter | speed-up | first stage mean / p99 / max"
          " | measured exactly mean / p99 / max | full scans |")
    print("|" + "---|" * 13)
    for (k, d, query_set), v in sorted(rows.items()):
        for search in sorted(name[len("assign "):] for name in v
                             if name.startswith("assign prefilter")):
            c = v.get(f"counts {search}", {})

            def counts(name):
                if f"{name}_mean" not in c:
                    return ""
                return f"{c[name + '_mean']:.2f} / {c[name + '_p99']:.0f} / {c[name + '_max']:.0f}"

            print(f"| {k} | {d} | {query_set} | {search[len('prefilter_'):]}"
                  f" | {v['assign full_scan']:,.0f} | {v['assign ' + search]:,.0f}"
                  f" | {v['assign full_scan'] / v['assign ' + search]:.1f}x"
                  f" | {v['batch full_scan']:,.0f} | {v['batch ' + search]:,.0f}"
                  f" | {v['batch full_scan'] / v['batch ' + search]:.1f}x"
                  f" | {counts('first')} | {counts('exact')} | {c.get('full_scans', 0):.0f} |")


def print_stage_table(report):
    """Where a prefiltered row's time goes: preparation, the first stage alone
    (one row, and per row of four), and the rest of a batch row on the
    clustered set at 0.03 (selection, second stage, exact recompute)."""
    stages, totals = {}, {}
    for bench in report["benchmarks"]:
        match = STAGE.match(bench["name"])
        if match:
            stage, kernel, k, d, n_rows = match.groups()
            key = (kernel, int(k), int(d))
            column = stage if n_rows is None else f"{stage} {n_rows}"
            stages.setdefault(key, {})[column] = (
                bench["per_row"] * 1e9 if n_rows else bench["cpu_time"])
            continue
        match = PREFILTER.match(bench["name"])
        if match and match.group(5) == "clustered 0.030" and match.group(2) != "full_scan":
            mode, search, k, d, _ = match.groups()
            ns = bench["per_row"] * 1e9 if mode == "batch" else bench["cpu_time"]
            totals.setdefault((search[len("prefilter_"):], int(k), int(d)), {})[mode] = ns
    if not stages:
        return
    print()
    print("| int8 kernels | k | d | preparation | first stage, 1 row | first stage per row of 4"
          " | batch row | of it: the rest |")
    print("|" + "---|" * 8)
    for (kernel, k, d), v in sorted(stages.items()):
        total = totals.get((kernel, k, d), {}).get("batch")
        rest = total - v["prepare"] - v["first 4"] if total else None
        print(f"| {kernel} | {k} | {d} | {v['prepare']:,.0f} | {v['first 1']:,.0f}"
              f" | {v['first 4']:,.0f} | {total:,.0f} | {rest:,.0f} |" if total else
              f"| {kernel} | {k} | {d} | {v['prepare']:,.0f} | {v['first 1']:,.0f}"
              f" | {v['first 4']:,.0f} | | |")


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
          f"detected variant {context.get('kernel_variant', '?')}, "
          f"int8 kernels {context.get('int8_kernel', '?')}")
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
    print_prefilter_table(report)
    print_stage_table(report)


if __name__ == "__main__":
    main(sys.argv[1])
