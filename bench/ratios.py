#!/usr/bin/env python3
"""Turns the benchmark's JSON output into the README's Markdown tables.

Usage: ratios.py results.json [more.json ...]

For each workload and operation: the trie's median time per key with keys
as int arrays and as packed bytes, the same for std::set<std::string> of one
character a bit, and the ratios of the trie's int form to each set (below
1.0: the trie is faster). Operations only the trie has show its byte form. Then the bytes per key,
and the scaling rows' time per bit or per cycle. A row in a later file
takes the place of the same row in an earlier one.
"""
import json
import sys

SETS = ["set<string>", "set<vector<bool>>", "set<bytes>"]
OPERATIONS = ["insert", "contains_hit", "contains_miss", "cut", "list_digits", "list_numbers", "destroy",
              "iterate", "with_prefix", "longest_prefix"]


def medians(benchmarks):
    """Maps a run name to its counters: the median where there are repetitions."""
    found = {}
    for row in benchmarks:
        if row.get("run_type") == "aggregate" and row.get("aggregate_name") != "median":
            continue
        found[row["run_name"]] = row
    return found


def nanoseconds(seconds):
    if seconds is None:
        return "–"
    return f"{seconds * 1e9:.0f}" if seconds >= 1e-8 else f"{seconds * 1e9:.1f}"


def ratio(rows, workload, container, operation, counter="per_key"):
    trie = rows.get(f"{workload}/trie/{operation}")
    other = rows.get(f"{workload}/{container}/{operation}")
    if not trie or not other:
        return "–"
    return f"{trie[counter] / other[counter]:.2f}"


def workload_table(rows, workloads):
    print("| workload | operation | trie ns/key | trie<bytes> ns/key | set<string> ns/key | "
          + " | ".join(f"trie / {s}" for s in SETS) + " |")
    print("|---|---|---:|---:|---:|" + "---:|" * len(SETS))
    for workload in workloads:
        for operation in OPERATIONS:
            times = [rows.get(f"{workload}/{c}/{operation}") for c in ["trie", "trie<bytes>", "set<string>"]]
            if not any(times):
                continue
            times = " | ".join(nanoseconds(row["per_key"] if row else None) for row in times)
            ratios = " | ".join(ratio(rows, workload, s, operation) for s in SETS)
            print(f"| {workload} | {operation} | {times} | {ratios} |")
    print()
    print("| workload | " + " | ".join(["trie", "trie<bytes>"] + SETS) + " |")
    print("|---|" + "---:|" * (2 + len(SETS)))
    for workload in workloads:
        sizes = []
        for container in ["trie", "trie<bytes>"] + SETS:
            row = rows.get(f"{workload}/{container}/insert")
            sizes.append(f"{row['bytes_per_key']:.0f}" if row else "–")
        print(f"| {workload} bytes/key | " + " | ".join(sizes) + " |")


def scaling_table(rows):
    print()
    print("| row | size | time per bit or cycle (ns) |")
    print("|---|---:|---:|")
    for name, row in rows.items():
        if name.startswith("alternating_key/"):
            print(f"| {name.rsplit('/', 1)[0]} | {name.rsplit('/', 1)[1]} bits | {nanoseconds(row['per_bit'])} |")
        elif name.startswith("split_fold/"):
            print(f"| split_fold/trie | run of {name.rsplit('/', 1)[1]} | {nanoseconds(row['per_cycle'])} |")


def main():
    rows = {}
    for path in sys.argv[1:]:
        with open(path) as results:
            rows.update(medians(json.load(results)["benchmarks"]))
    workloads = []
    for name in rows:
        workload = name.split("/")[0]
        if workload not in workloads and not name.startswith(("alternating_key/", "split_fold/")):
            workloads.append(workload)
    workload_table(rows, workloads)
    scaling_table(rows)


if __name__ == "__main__":
    main()
