#!/usr/bin/env python3
"""Turns the benchmark's JSON output into the README's Markdown tables.

Usage: ratios.py results.json [more.json ...]

First, for each workload and operation that every container has: the
trie's median time per key with keys as packed bytes and as int arrays,
the best of the peers (std::set and abseil's btree_set of the packed bytes,
JudySL for text) and the ratios of the trie to that best peer (below 1.0:
the trie is faster), the byte form after compact() and the frozen form
included. Then the bytes per key (the frozen form's as built, with its
build's peak beside it), the frozen form with its hash table against the
one without and the best peer, the rows only the trie has, prefix-filter's rows
and the scaling rows. A row in a later file takes the place of the same row
in an earlier one.
"""
import json
import re
import sys

PEERS = ["set<bytes>", "btree<bytes>", "JudySL"]
SHARED = ["insert", "contains_hit", "contains_miss", "erase", "longest_prefix"]
TRIE_ONLY = ["iterate", "with_prefix", "longest_prefix_of_keys", "list_digits", "list_numbers", "destroy"]
OWN_ROWS = ("alternating_key/", "split_fold/", "prefix_filter/")


def medians(benchmarks):
    """Maps a run name to its counters: the median where there are repetitions."""
    found = {}
    for row in benchmarks:
        if row.get("run_type") == "aggregate" and row.get("aggregate_name") != "median":
            continue
        # Rows run a fixed count of passes carry it in their name.
        found[re.sub(r"/iterations:\d+", "", row["run_name"])] = row
    return found


def nanoseconds(seconds):
    if seconds is None:
        return "–"
    return f"{seconds * 1e9:.0f}" if seconds >= 1e-8 else f"{seconds * 1e9:.1f}"


def per_key(rows, workload, container, operation):
    row = rows.get(f"{workload}/{container}/{operation}")
    return row["per_key"] if row else None


def shared_table(rows, workloads):
    print("| workload | operation | trie<bytes> ns/key | trie ns/key | frozen ns/key | best peer | peer ns/key "
          "| trie<bytes> / best | trie / best | trie<compact> / best | frozen / best | frozen / trie<bytes> |")
    print("|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    for workload in workloads:
        for operation in SHARED:
            peers = [(per_key(rows, workload, p, operation), p) for p in PEERS]
            peers = [(t, p) for t, p in peers if t is not None]
            trie_bytes = per_key(rows, workload, "trie<bytes>", operation)
            trie = per_key(rows, workload, "trie", operation)
            if not peers or trie_bytes is None:
                continue
            best, name = min(peers)
            compact = per_key(rows, workload, "trie<compact>", operation)
            frozen = per_key(rows, workload, "frozen", operation)
            ratio_int = f"{trie / best:.2f}" if trie is not None else "–"
            ratio_compact = f"{compact / best:.2f}" if compact is not None else "–"
            ratio_frozen = f"{frozen / best:.3f}" if frozen is not None else "–"
            frozen_trie = f"{frozen / trie_bytes:.2f}" if frozen is not None else "–"
            print(f"| {workload} | {operation} | {nanoseconds(trie_bytes)} | {nanoseconds(trie)} | "
                  f"{nanoseconds(frozen)} | {name} | {nanoseconds(best)} | {trie_bytes / best:.2f} | {ratio_int} | "
                  f"{ratio_compact} | {ratio_frozen} | {frozen_trie} |")


def size_table(rows, workloads):
    print()
    containers = ["trie<bytes>", "frozen"] + PEERS
    print("| workload | " + " | ".join(containers) + " | frozen build peak | frozen build ns/key | frozen view ns/key |")
    print("|---|" + "---:|" * (len(containers) + 3))
    for workload in workloads:
        sizes = []
        for container in containers:
            row = rows.get(f"{workload}/{container}/insert")
            sizes.append(f"{row['bytes_per_key']:.1f}" if row else "–")
        frozen = rows.get(f"{workload}/frozen/insert")
        peak = f"{frozen['build_peak_bytes_per_key']:.0f}" if frozen else "–"
        build = nanoseconds(frozen["per_key"]) if frozen else "–"
        view = nanoseconds(per_key(rows, workload, "frozen", "view"))
        print(f"| {workload} bytes/key | " + " | ".join(sizes) + f" | {peak} | {build} | {view} |")


def hashed_table(rows, workloads):
    """The frozen form with its hash table: contains and bytes beside the
    frozen form without it and the best peer."""
    print()
    print("| workload | row | frozen<hashed> | frozen | best peer | peer | hashed / best | hashed / frozen |")
    print("|---|---|---:|---:|---|---:|---:|---:|")
    for workload in workloads:
        for operation in ["contains_hit", "contains_miss", "bytes"]:
            def value(container):
                if operation == "bytes":
                    row = rows.get(f"{workload}/{container}/insert")
                    return row["bytes_per_key"] if row else None
                return per_key(rows, workload, container, operation)
            hashed = value("frozen<hashed>")
            frozen = value("frozen")
            peers = [(value(p), p) for p in PEERS if value(p) is not None]
            if hashed is None or frozen is None or not peers:
                continue
            best, name = min(peers)
            shown = (lambda v: f"{v:.1f} B") if operation == "bytes" else (lambda v: f"{nanoseconds(v)} ns")
            print(f"| {workload} | {operation} | {shown(hashed)} | {shown(frozen)} | {name} | {shown(best)} | "
                  f"{hashed / best:.2f} | {hashed / frozen:.2f} |")


def trie_only_table(rows, workloads):
    print()
    print("| workload | operation | trie ns/key | set<bytes> ns/key |")
    print("|---|---|---:|---:|")
    for workload in workloads:
        for operation in TRIE_ONLY:
            trie = per_key(rows, workload, "trie<bytes>", operation) or per_key(rows, workload, "trie", operation)
            if trie is None:
                continue
            other = per_key(rows, workload, "set<bytes>", operation)
            print(f"| {workload} | {operation} | {nanoseconds(trie)} | {nanoseconds(other)} |")


def own_rows_table(rows):
    print()
    print("| row | size | time per bit, cycle, network or line (ns) |")
    print("|---|---:|---:|")
    for name, row in rows.items():
        if name.startswith("alternating_key/"):
            print(f"| {name.rsplit('/', 1)[0]} | {name.rsplit('/', 1)[1]} bits | {nanoseconds(row['per_bit'])} |")
        elif name.startswith("split_fold/"):
            print(f"| split_fold/trie | run of {name.rsplit('/', 1)[1]} | {nanoseconds(row['per_cycle'])} |")
        elif name.startswith("prefix_filter/"):
            print(f"| {name} | | {nanoseconds(row['per_key'])} |")


def main():
    rows = {}
    for path in sys.argv[1:]:
        with open(path) as results:
            rows.update(medians(json.load(results)["benchmarks"]))
    workloads = []
    for name in rows:
        workload = name.split("/")[0]
        if workload not in workloads and not name.startswith(OWN_ROWS):
            workloads.append(workload)
    shared_table(rows, workloads)
    size_table(rows, workloads)
    hashed_table(rows, workloads)
    trie_only_table(rows, workloads)
    own_rows_table(rows)


if __name__ == "__main__":
    main()
