#!/usr/bin/env python3
"""Makes the race's log and lists from fixed seeds.

Usage: race_data.py FOLDER SCALE

- networks-1k, -100k and -1m.txt: a location table's shape, mostly /24 with
  a tail from /12 to /23 and a tenth IPv6 from /29 to /48, all inside the /8
  blocks of a few holders, each list the first so many networks of the same
  table;
- log.txt: an access log of 4,000,000 lines, the address at the start: 40%
  from inside an IPv4 network of the smallest list, 35% random IPv4, 25%
  random full IPv6;
- sshd.txt: an ssh server's log of as many lines, the address in the middle
  of the line, 40% from inside, a line in ten without an address;
- hosts-ipv6.txt: 1,000,000 random IPv6 addresses.
SCALE divides every count, for a smoke run.
"""
import random
import sys

folder, scale = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261222)


def network(rng):
    if rng.random() < 0.1:
        length = rng.choice([29, 32, 32, 36, 40, 44, 48, 48])
        words = [0x2001, rng.randrange(0x200, 0x2000)] + [rng.randrange(0x10000) for _ in range(2)]
        bits = 0
        for word in words:
            bits = bits << 16 | word
        bits &= ~((1 << (64 - length)) - 1) if length < 64 else ~0
        groups = [(bits >> (48 - 16 * i)) & 0xFFFF for i in range(4)]
        return ":".join(f"{g:x}" for g in groups) + f"::/{length}"
    length = 24 if rng.random() < 0.8 else rng.randrange(12, 24)
    value = rng.choice(FIRST_OCTETS) << 24 | rng.randrange(1 << 24)
    value &= ~((1 << (32 - length)) - 1)
    return ".".join(str(value >> (24 - 8 * i) & 0xFF) for i in range(4)) + f"/{length}"


FIRST_OCTETS = list(range(1, 224))
sizes = {"1k": 1000, "100k": 100000, "1m": 1000000}
table = [network(rng) for _ in range(sizes["1m"] // scale)]
for name, size in sizes.items():
    with open(f"{folder}/networks-{name}.txt", "w") as out:
        out.write("\n".join(table[: max(size // scale, 10)]) + "\n")


def inside(text, rng):
    address, length = text.split("/")
    if ":" in address:
        return None
    value = 0
    for part in address.split("."):
        value = value << 8 | int(part)
    value |= rng.randrange(1 << (32 - int(length)))
    return ".".join(str(value >> (24 - 8 * i) & 0xFF) for i in range(4))


small = table[: max(sizes["1k"] // scale, 10)]
with open(f"{folder}/log.txt", "w") as out:
    for n in range(4000000 // scale):
        kind = n % 20
        address = None
        while kind < 8 and address is None:
            address = inside(rng.choice(small), rng)
        if kind >= 15:
            bits = rng.getrandbits(128)
            address = ":".join(f"{(bits >> (112 - 16 * i)) & 0xFFFF:x}" for i in range(8))
        elif address is None:
            address = ".".join(str(rng.randrange(256)) for _ in range(4))
        out.write(f'{address} - - [22/Dec/2026:06:24:41 +0000] "GET /index.html HTTP/1.1" 200 {rng.randrange(99999)}\n')

with open(f"{folder}/sshd.txt", "w") as out:
    for n in range(4000000 // scale):
        if n % 10 == 9:
            out.write(f"Dec 22 06:24:{n % 60:02d} host CRON[{rng.randrange(99999)}]: (root) CMD (run-parts /etc/cron.hourly)\n")
            continue
        address = inside(rng.choice(small), rng) if rng.random() < 0.4 else None
        if address is None:
            address = ".".join(str(rng.randrange(256)) for _ in range(4))
        out.write(f"Dec 22 06:24:{n % 60:02d} host sshd[{rng.randrange(99999)}]: Failed password for root from "
                  f"{address} port {rng.randrange(65536)} ssh2\n")

with open(f"{folder}/hosts-ipv6.txt", "w") as out:
    for _ in range(1000000 // scale):
        bits = rng.getrandbits(128)
        out.write(":".join(f"{(bits >> (112 - 16 * i)) & 0xFFFF:x}" for i in range(8)) + "\n")
