"""The Python module beside what Python users pick instead, in one run: on
tor's geoip table, IpMap.get and lookup_many against py-radix's search_best
and netaddr's IPSet; on the word list, FrozenSet and FrozenMap against
marisa's trie and a dict; bytes and open times beside marisa's saved trie.

    python3 bench/python_race.py [--quick]     (PYTHONPATH names the module's folder)
"""

import ipaddress
import os
import random
import sys
import tempfile
import time

import marisa
import radix

import quorvel

try:
    import netaddr
except ImportError:
    netaddr = None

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


def main():
    count = 20000 if QUICK else 1000000
    ranges = read_tor(20000 if QUICK else 10**9)
    print(f"{len(ranges)} of tor's ranges, {count} addresses; {time.strftime('%Y-%m-%d')}\n")
    print("| | quorvel | peer | ratio |\n|---|---:|---:|---:|")
    ip_rows(ranges, count)
    word_rows(count // 4)


if __name__ == "__main__":
    main()
