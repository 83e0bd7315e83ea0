"""The Python module beside what Python users pick instead, in one run: on
tor's geoip table, IpMap.get and lookup_many against py-radix's search_best,
netaddr's IPSet and python3-maxminddb's get over an MMDB of the same ranges
(written by MaxMind's Perl writer where it is installed); lookup_many of
numbers, factorize, threads of text batches and a Dask cluster of worker
processes against one; on the word list, FrozenSet and FrozenMap against
marisa's trie and a dict; bytes and open times beside marisa's saved trie.

    python3 bench/python_race.py [--quick]     (PYTHONPATH names the module's folder)
"""

import ipaddress
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

import marisa
import radix

import quorvel

try:
    import netaddr
except ImportError:
    netaddr = None
try:
    import maxminddb
except ImportError:
    maxminddb = None
try:
    import numpy
except ImportError:
    numpy = None

QUICK = "--quick" in sys.argv


def best(rounds, job):
    """The fastest of `rounds` runs of job(), in seconds."""
    fastest = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        job()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest


def read_tor(limit):
    ranges = []
    for path, v6 in (("/usr/share/tor/geoip", False), ("/usr/share/tor/geoip6", True)):
        count = 0
        with open(path) as lines:
            for line in lines:
                if line.startswith("#") or count >= limit:
                    continue
                first, last, country = line.strip().split(",")
                if not v6:
                    first, last = str(ipaddress.IPv4Address(int(first))), str(ipaddress.IPv4Address(int(last)))
                ranges.append((first, last, country))
                count += 1
    return ranges


def row(what, ours, theirs, unit, scale):
    print(f"| {what} ({unit}) | {ours * scale:.3f} | {theirs * scale:.3f} | {ours / theirs:.3f} |")


def ip_rows(ranges, count):
    entries = [(f"{first}-{last}", country) for first, last, country in ranges]
    table = quorvel.IpMap.build(entries)
    tree = radix.Radix()
    for first, last, country in ranges:
        for network in ipaddress.summarize_address_range(ipaddress.ip_address(first), ipaddress.ip_address(last)):
            tree.add(str(network)).data["cc"] = country
    rng = random.Random(4)
    v4 = [r for r in ranges if "." in r[0]]
    asked = []
    for i in range(count):
        if i % 2 == 0:
            first, last, _ = rng.choice(v4)
            low, high = int(ipaddress.IPv4Address(first)), int(ipaddress.IPv4Address(last))
            asked.append(str(ipaddress.IPv4Address(rng.randint(low, high))))
        else:
            asked.append(str(ipaddress.IPv4Address(rng.getrandbits(32))))
    for address in asked[:2000]:
        node = tree.search_best(address)
        assert table.get(address) == (node.data["cc"] if node else None), address

    ours = best(3, lambda: [table.get(a) for a in asked]) / count
    theirs = best(3, lambda: [tree.search_best(a) for a in asked]) / count
    row("IPv4 get, one address, a Python loop", ours, theirs, "ns", 1e9)
    packed = b"".join(ipaddress.IPv4Address(a).packed for a in asked)
    many = best(3, lambda: table.lookup_many(packed, version=4)) / count
    row("lookup_many of packed IPv4 / search_best in a loop", many, theirs, "ns", 1e9)
    if netaddr is not None:
        subset = ranges[: 20000 if not QUICK else 2000]
        ipset = netaddr.IPSet()
        for first, last, _ in subset:
            ipset.add(netaddr.IPRange(first, last))
        small = quorvel.IpMap.build([(f"{first}-{last}", c) for first, last, c in subset])
        ours = best(3, lambda: [a in small for a in asked[: count // 10]]) / (count // 10)
        theirs = best(3, lambda: [a in ipset for a in asked[: count // 10]]) / (count // 10)
        row(f"IPv4 membership, {len(subset)} ranges, vs netaddr IPSet", ours, theirs, "ns", 1e9)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "tor.ipmap")
        table.save(path)
        opened = best(20, lambda: quorvel.IpMap.open(path))
        print(f"| IpMap.open of {len(table)} networks, {os.path.getsize(path) / 1e6:.2f} MB (ms) | {opened * 1e3:.3f} | | |")


def word_rows(count):
    with open("/usr/share/dict/words", encoding="utf-8", errors="surrogateescape") as lines:
        words = sorted({line.strip() for line in lines if line.strip()})
    if QUICK:
        words = words[:5000]
    frozen_set = quorvel.FrozenSet(words)
    frozen_map = quorvel.FrozenMap((word, str(len(word))) for word in words)
    keyset = marisa.Keyset()
    for word in words:
        keyset.push_back(word)
    trie = marisa.Trie()
    trie.build(keyset)
    table = {word: str(len(word)) for word in words}
    rng = random.Random(5)
    asked = [rng.choice(words) if i % 2 == 0 else rng.choice(words) + "q" for i in range(count)]
    agent = marisa.Agent()

    def marisa_lookups():
        found = 0
        for word in asked:
            agent.set_query(word)
            found += trie.lookup(agent)
        return found

    assert sum(w in frozen_set for w in asked) == marisa_lookups()
    ours = best(3, lambda: [w in frozen_set for w in asked]) / count
    theirs = best(3, marisa_lookups) / count
    row(f"word in FrozenSet / marisa lookup ({len(words)} words)", ours, theirs, "ns", 1e9)
    ours = best(3, lambda: [frozen_map.get(w) for w in asked]) / count
    theirs = best(3, lambda: [table.get(w) for w in asked]) / count
    row("FrozenMap.get / dict.get", ours, theirs, "ns", 1e9)
    with tempfile.TemporaryDirectory() as folder:
        ours_path, theirs_path = os.path.join(folder, "words.qvf"), os.path.join(folder, "words.marisa")
        frozen_set.save(ours_path)
        trie.save(theirs_path)
        row("saved set", os.path.getsize(ours_path), os.path.getsize(theirs_path), "kB", 1e-3)

        def marisa_open():
            other = marisa.Trie()
            other.mmap(theirs_path)

        ours = best(20, lambda: quorvel.FrozenSet.open(ours_path))
        theirs = best(20, marisa_open)
        row("open a saved set (ours read and checked, marisa's mapped)", ours, theirs, "ms", 1e3)


def mixed_addresses(ranges, count, rng):
    """Text addresses, 30% IPv6, half of each inside a listed range."""
    v4 = [r for r in ranges if "." in r[0]]
    v6 = [r for r in ranges if ":" in r[0]]
    out = []
    for i in range(count):
        six = i % 10 < 3
        pool = v6 if six else v4
        kind = ipaddress.IPv6Address if six else ipaddress.IPv4Address
        if i % 2 == 0 and pool:
            first, last, _ = rng.choice(pool)
            low, high = int(kind(first)), int(kind(last))
            out.append(str(kind(rng.randint(low, high))))
        else:
            out.append(str(kind(rng.getrandbits(128 if six else 32))))
    return out


def mmdb_of(folder):
    """tor's tables as an MMDB by MaxMind's Perl writer, or None."""
    if maxminddb is None or subprocess.run(["perl", "-MMaxMind::DB::Writer::Tree", "-e", "1"],
                                           capture_output=True).returncode != 0:
        return None
    geoip, geoip6 = os.path.join(folder, "geoip"), os.path.join(folder, "geoip6")
    limit = 2000 if QUICK else 10**9
    for source, target in (("/usr/share/tor/geoip", geoip), ("/usr/share/tor/geoip6", geoip6)):
        with open(source) as lines, open(target, "w") as out:
            kept = [line for line in lines if not line.startswith("#")][:limit]
            out.writelines(kept)
    path = os.path.join(folder, "tor.mmdb")
    subprocess.run(["perl", "bench/tor_to_mmdb.pl", geoip, geoip6, path], check=True)
    return path


def batch_rows(ranges, count):
    """The batch calls against their targets, and the MMDB's reader."""
    rng = random.Random(8)
    limit = 2000 if QUICK else None
    table = quorvel.IpMap.build([(f"{first}-{last}", cc) for first, last, cc in ranges[:limit]])
    asked = mixed_addresses(ranges[:limit], count, rng)
    with tempfile.TemporaryDirectory() as folder:
        mmdb = mmdb_of(folder)
        if mmdb is not None:
            reader = maxminddb.open_database(mmdb)
            for address in asked[:2000]:
                record = reader.get(address)
                assert table.get(address) == (record["country"]["iso_code"] if record else None), address
            ours = best(3, lambda: table.lookup_many(asked))
            theirs = best(3, lambda: [reader.get(a) for a in asked])
            row("lookup_many of text, 30% IPv6 / maxminddb get in a loop", ours / count, theirs / count, "ns", 1e9)
            reader.close()
    if numpy is not None:
        numbers = numpy.array([rng.getrandbits(32) for _ in range(count)], dtype=numpy.uint32)
        many = best(3, lambda: table.lookup_many(numbers))
        codes = best(3, lambda: table.factorize(numbers))
        row("factorize of uint32 / lookup_many of uint32", codes / count, many / count, "ns", 1e9)
    # Four threads of text batches, each a quarter, against one thread.
    quarters = [asked[i::4] for i in range(4)]
    one = best(3, lambda: [table.lookup_many(q) for q in quarters])

    def four():
        threads = [threading.Thread(target=table.lookup_many, args=(q,)) for q in quarters]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    row("4 threads of text batches / one thread", best(3, four) / count, one / count, "ns", 1e9)
    dask_row(table, asked)


def dask_row(table, asked):
    """8 partitions on a LocalCluster of 4 worker processes against one process."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        return
    rows = asked * (1 if QUICK else 8)
    parts = [rows[i::8] for i in range(8)]
    alone = best(1, lambda: [table.lookup_many(p) for p in parts])
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        scattered = client.scatter(table, broadcast=True)
        futures = client.scatter(parts)
        client.gather(client.map(lambda t, p: len(t.lookup_many(p)), [scattered] * 8, futures))  # warm
        spread = best(1, lambda: client.gather(client.map(lambda t, p: len(t.lookup_many(p)),
                                                          [scattered] * 8, futures)))
    row(f"Dask, 8 partitions of {len(rows)} rows on 4 processes / one process", spread / len(rows),
        alone / len(rows), "ns", 1e9)


def main():
    count = 20000 if QUICK else 1000000
    ranges = read_tor(20000 if QUICK else 10**9)
    print(f"{len(ranges)} of tor's ranges, {count} addresses; {time.strftime('%Y-%m-%d')}\n")
    print("| | quorvel | peer | ratio |\n|---|---:|---:|---:|")
    ip_rows(ranges, count)
    batch_rows(ranges, count)
    word_rows(count // 4)


if __name__ == "__main__":
    main()
