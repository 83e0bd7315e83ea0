"""The module quorvel against models in plain Python: a set and bisect for
the trie and the frozen forms, ipaddress for the IP table; bad inputs; and
the same bytes read by the C++ programs."""

import array
import bisect
import ipaddress
import os
import pickle
import random
import subprocess

import pytest

import quorvel


def bit_string(key):
    """A key as a str of 0s and 1s, the model's form."""
    if isinstance(key, tuple):
        data, bits = key
    else:
        data, bits = (key.encode() if isinstance(key, str) else bytes(key)), len(key) * 8
    return "".join(format(byte, "08b") for byte in data)[:bits]


def random_keys(rng, count):
    keys = []
    for _ in range(count):
        bits = rng.randrange(0, 24)
        data = bytes(rng.randrange(256) for _ in range((bits + 7) // 8))
        keys.append((data, bits) if bits % 8 else data)
    return keys


# ----- Trie -----


def test_trie_against_a_set():
    rng = random.Random(1)
    trie, model = quorvel.Trie(), set()
    for key in random_keys(rng, 3000):
        if rng.random() < 0.7:
            assert trie.insert(key) == (bit_string(key) not in model)
            model.add(bit_string(key))
        else:
            assert trie.erase(key) == (bit_string(key) in model)
            model.discard(bit_string(key))
    assert len(trie) == len(model)
    assert [bit_string(k) for k in trie] == sorted(model)
    for probe in random_keys(rng, 500):
        wanted = bit_string(probe)
        assert (probe in trie) == (wanted in model)
        assert [bit_string(k) for k in trie.with_prefix(probe)] == sorted(k for k in model if k.startswith(wanted))
        prefixes = [k for k in model if wanted.startswith(k)]
        found = trie.longest_prefix(probe)
        assert (bit_string(found) if found is not None else None) == (max(prefixes, key=len) if prefixes else None)


def test_trie_takes_str_bytes_and_bit_strings_alike():
    trie = quorvel.Trie()
    assert trie.insert("ab")
    assert not trie.insert(b"ab")
    assert not trie.insert(bytearray(b"ab"))
    assert not trie.insert(memoryview(b"xaxb")[1::2])  # a strided view's bytes, b"ab"
    assert trie.insert((b"\xff\xff", 3))  # bits past the length are not part of the key
    assert (b"\xe0", 3) in trie
    assert list(trie) == [b"ab", (b"\xe0", 3)]


@pytest.mark.parametrize("bad, error", [(1, TypeError), (None, TypeError), ((b"a", 9), ValueError),
                                        ((b"a", -1), ValueError), (("a", 3), TypeError), ([b"a"], TypeError)])
def test_trie_refuses_what_is_not_a_key(bad, error):
    with pytest.raises(error):
        quorvel.Trie().insert(bad)


# ----- FrozenSet and FrozenMap -----


def test_frozen_map_against_a_dict_and_bisect(tmp_path):
    rng = random.Random(2)
    items = [(key, bytes([rng.randrange(256)]) * rng.randrange(4)) for key in random_keys(rng, 2000)]
    model = {}
    for key, value in items:
        model[bit_string(key)] = value  # the last of equal keys, as a dict keeps it
    built = quorvel.FrozenMap(items)
    built.save(str(tmp_path / "map.qvf"))
    for frozen in (built, quorvel.FrozenMap.open(str(tmp_path / "map.qvf")), quorvel.FrozenMap.from_bytes(built.bytes())):
        ordered = sorted(model)
        assert len(frozen) == len(model)
        assert [bit_string(k) for k in frozen] == ordered
        assert [(bit_string(k), v) for k, v in frozen.items()] == [(k, model[k]) for k in ordered]
        for probe in random_keys(rng, 300):
            wanted = bit_string(probe)
            assert (probe in frozen) == (wanted in model)
            assert frozen.get(probe) == model.get(wanted)
            assert frozen.find(probe) == (bisect.bisect_left(ordered, wanted) if wanted in model else None)
            prefixes = [k for k in model if wanted.startswith(k)]
            match = frozen.longest_match(probe)
            if prefixes:
                longest = max(prefixes, key=len)
                assert (bit_string(match[0]), match[1]) == (longest, model[longest])
            else:
                assert match is None
            assert [bit_string(k) for k in frozen.with_prefix(probe)] == [k for k in ordered if k.startswith(wanted)]
        with pytest.raises(KeyError):
            frozen[b"\xff\xff\xff\xff"]  # 32 bits: longer than every key here


def test_frozen_map_values_come_back_as_they_were_given(tmp_path):
    text = quorvel.FrozenMap([("pear", "grün"), ("fig", ""), ("apple", "red")])
    raw = quorvel.FrozenMap([("pear", b"\xff"), ("fig", b"")])
    mixed = quorvel.FrozenMap([("pear", "green"), ("fig", b"x")])
    text.save(tmp_path / "text.qvf")
    for frozen in (text, quorvel.FrozenMap.from_bytes(text.bytes()), quorvel.FrozenMap.open(tmp_path / "text.qvf"),
                   pickle.loads(pickle.dumps(text))):
        assert frozen["pear"] == "grün" and frozen.get("fig") == "" and frozen.get("kiwi") is None
        assert frozen.items() == [(b"apple", "red"), (b"fig", ""), (b"pear", "grün")]
        assert frozen.longest_match("pears") == (b"pear", "grün")
    assert raw["pear"] == b"\xff" and raw.items() == [(b"fig", b""), (b"pear", b"\xff")]
    assert mixed["pear"] == b"green" and mixed["fig"] == b"x"  # str and bytes together: bytes


def test_frozen_set_from_any_iterable():
    words = ["pear", "apple", "apricot", "fig", "apple"]
    frozen = quorvel.FrozenSet(iter(words))
    assert list(frozen) == [w.encode() for w in sorted(set(words))]
    assert frozen.find("fig") == 2 and frozen.find("grape") is None
    assert frozen.longest_match("apples") == b"apple"
    assert frozen.with_prefix("ap") == [b"apple", b"apricot"]
    assert frozen.key_at(3) == b"pear"
    with pytest.raises(IndexError):
        frozen.key_at(4)


def test_frozen_bytes_that_fail_are_refused(tmp_path):
    data = quorvel.FrozenMap([("a", "1"), ("b", "2")]).bytes()
    for damaged in (data[:-1], data[:40], b"", data[:20] + bytes([data[20] ^ 1]) + data[21:], data + b"x"):
        with pytest.raises(ValueError):
            quorvel.FrozenMap.from_bytes(damaged)
    path = tmp_path / "cut.qvf"
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError):
        quorvel.FrozenMap.open(str(path))
    with pytest.raises(FileNotFoundError):
        quorvel.FrozenSet.open(str(tmp_path / "missing"))
    with pytest.raises(TypeError):
        quorvel.FrozenMap([("a", 1)])
    with pytest.raises(TypeError):
        quorvel.FrozenMap(["a"])


# ----- IpMap -----


def random_table(rng, count):
    """(network text, value) entries crowded into 10.0.0.0/20 and
    2001:db8::/116, with ranges, wide networks and repeats."""
    entries = []
    for _ in range(count):
        value = rng.choice(["a", "b", "c", "ü"])
        v6 = rng.random() < 0.5
        base = ipaddress.ip_address("2001:db8::" if v6 else "10.0.0.0")
        width = 128 if v6 else 32
        kind = rng.random()
        if kind < 0.1:
            entries.append((rng.choice(["0.0.0.0/0", "10.0.0.0/8", "::/0", "2001:db8::/32"]), value))
        elif kind < 0.3:
            first, last = sorted(rng.randrange(4096) for _ in range(2))
            entries.append((f"{base + first}-{base + last}", value))
        else:
            length = width - rng.randrange(13)
            network = ipaddress.ip_network(f"{base + rng.randrange(4096)}/{length}", strict=False)
            entries.append((str(network), value))
    return entries


class ReferenceTable:
    """Every entry kept; each answer by looking at all of them."""

    def __init__(self, entries):
        self.entries = []
        for order, (text, value) in enumerate(entries):
            if "-" in text:
                first, last = (ipaddress.ip_address(part) for part in text.split("-"))
                networks = ipaddress.summarize_address_range(first, last)
            else:
                networks = [ipaddress.ip_network(text)]
            self.entries += [(network, value, order) for network in networks]

    def lookup(self, address):
        address = ipaddress.ip_address(address)
        if address.version == 6 and address.ipv4_mapped:
            address = address.ipv4_mapped
        best = None
        for network, value, order in self.entries:
            if address in network and (best is None or (network.prefixlen, order) > (best[0].prefixlen, best[2])):
                best = (network, value, order)
        return (str(best[0]), best[1]) if best else None

    def covers(self, network):
        return any(network.version == n.version and network.subnet_of(n) for n, _, _ in self.entries)

    def overlaps(self, network):
        return any(network.overlaps(n) for n, _, _ in self.entries)

    def items(self):
        last = {}
        for network, value, _ in self.entries:
            last[network] = value
        return sorted(((n, v) for n, v in last.items()), key=lambda item: (item[0].version, item[0]))


def asked_addresses():
    out = [str(ipaddress.ip_address("10.0.0.0") + i) for i in range(0, 4096, 3)]
    out += [str(ipaddress.ip_address("2001:db8::") + i) for i in range(0, 4096, 3)]
    return out + ["0.0.0.0", "255.255.255.255", "::", "::ffff:10.0.0.7", "9.255.255.255", "2001:db7::1"]


def test_ip_map_against_ipaddress(tmp_path):
    rng = random.Random(3)
    for round_ in range(4):
        entries = random_table(rng, 40)
        reference = ReferenceTable(entries)
        table = quorvel.IpMap.build(entries)
        table.verify()
        path = str(tmp_path / f"t{round_}.ipmap")
        table.save(path)
        opened = quorvel.IpMap.open(path)
        asked = asked_addresses()
        many = opened.lookup_many(asked)
        for address, value in zip(asked, many):
            expected = reference.lookup(address)
            assert opened.lookup(address) == expected, address
            assert value == (expected[1] if expected else None), address
            assert opened.get(address) == value
            assert (address in opened) == (expected is not None)
            for length in (0, 8, 24, 30):
                network = ipaddress.ip_network(f"{ipaddress.ip_address(address)}/{length if '.' in address else length * 4}",
                                               strict=False)
                if network.version == 6 and ipaddress.ip_address(address).ipv4_mapped:
                    continue
                assert opened.covers(network) == reference.covers(network), network
                assert opened.overlaps(str(network)) == reference.overlaps(network), network
        assert [(ipaddress.ip_network(n), v) for n, v in opened] == reference.items()
        assert len(opened) == len(reference.items())


def test_ip_map_answers_ipv4_aliases_as_the_ipv4_address_they_carry():
    table = quorvel.IpMap.build([("10.0.0.0/8", "ten"), ("2000::/3", "global")], ipv4_aliases=True)
    for alias in ("10.1.2.3", "::10.1.2.3", "::ffff:10.1.2.3", "2002:a01:203::1", "2001:0:a01:203::"):
        assert table.get(alias) == "ten", alias
    assert table.get("2002:b01:203::") is None
    assert table.get("2003::1") == "global"
    assert table.lookup_many(["2002:a01:203::1", "2003::1"]) == ["ten", "global"]
    again = pickle.loads(pickle.dumps(table))
    assert again.get("2001:0:a01:203::") == "ten"
    with pytest.raises(ValueError):
        quorvel.IpMap.build([("2002::/24", "inside 6to4")], ipv4_aliases=True)
    plain = quorvel.IpMap.build([("10.0.0.0/8", "ten")])
    assert plain.get("::10.1.2.3") is None


CITY = {
    "country": {"iso_code": "DE", "names": {"en": "Germany", "de": "Deutschland"}},
    "location": {"latitude": 52.52, "longitude": 13.405, "accuracy_radius": 100},
    "subdivisions": [{"iso_code": "BE", "names": {"en": "Berlin"}}],
    "is_anycast": False,
    "asn": 4294967296,
    "big": 2**100,
    "offset": -7,
    "raw": b"\x00\xff",
}


def test_ip_map_of_records_gives_dicts_and_lists():
    table = quorvel.IpMap.build([("192.0.2.0/24", CITY), ("198.51.100.0/24", "a plain string"),
                                 ("2001:db8::/32", [1, "two", 3.5])])
    assert table.holds_records
    assert table.get("192.0.2.1") == CITY
    assert table["198.51.100.9"] == "a plain string"
    assert table.get("2001:db8::1") == [1, "two", 3.5]
    assert table.lookup("192.0.2.1") == ("192.0.2.0/24", CITY)
    many = table.lookup_many(["192.0.2.1", "192.0.2.2", "203.0.113.1"])
    assert many == [CITY, CITY, None]
    many[0]["country"]["iso_code"] = "changed"  # each answer a dict of its own
    assert many[1]["country"]["iso_code"] == "DE"
    codes, values = table.factorize(["192.0.2.1", "2001:db8::5", "192.0.2.9"])
    assert list(codes) == [0, 1, 0] and values == [CITY, [1, "two", 3.5]]
    assert pickle.loads(pickle.dumps(table)).get("192.0.2.1") == CITY
    table.verify()
    with pytest.raises(TypeError):
        quorvel.IpMap.build([("192.0.2.0/24", {"a": None})])
    with pytest.raises(ValueError):
        quorvel.IpMap.build([("192.0.2.0/24", {"a": -2**40})])
    assert not quorvel.IpMap.build([("192.0.2.0/24", "x")]).holds_records
    about = {"database_type": "test", "languages": ["en"], "description": {"en": "d"}, "build_epoch": 1767225600}
    described = quorvel.IpMap.build([("192.0.2.0/24", "x")], metadata=about)
    assert described.metadata() == about and table.metadata() is None
    assert pickle.loads(pickle.dumps(described)).metadata() == about


@pytest.mark.skipif(subprocess.run(["perl", "-MMaxMind::DB::Writer::Tree", "-e", "1"],
                                   capture_output=True).returncode != 0,
                    reason="MaxMind's Perl writer is not installed (libmaxmind-db-writer-perl)")
def test_ip_map_of_records_answers_as_python3_maxminddb(tmp_path):
    maxminddb = pytest.importorskip("maxminddb")
    script = tmp_path / "write.pl"
    script.write_text("""use strict; use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',
             location => 'map', latitude => 'double', accuracy_radius => 'uint16', asn => 'uint32',
             subdivisions => ['array', 'map'], is_anycast => 'boolean', big => 'uint128');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 28, database_type => 'test',
    languages => ['en'], description => {en => 'test'}, map_key_type_callback => sub { $types{$_[0]} },
    alias_ipv6_to_ipv4 => 1, remove_reserved_networks => 0);
$tree->insert_network('10.0.0.0/8', {country => {iso_code => 'AA', names => {en => 'A'}},
    location => {latitude => 1.5, accuracy_radius => 20}, subdivisions => [{iso_code => 'S'}],
    is_anycast => 1, asn => 64512, big => '340282366920938463463374607431768211455'});
$tree->insert_network('10.1.0.0/16', {country => {iso_code => 'BB', names => {en => 'B'}}});
$tree->insert_network('2001:db8::/32', {country => {iso_code => 'CC', names => {en => 'C'}}});
open my $out, '>:raw', $ARGV[0] or die; $tree->write_tree($out); close $out;
""")
    path = tmp_path / "t.mmdb"
    subprocess.run(["perl", str(script), str(path)], check=True)
    reader = maxminddb.open_database(str(path))
    # Each network's record as the reader gives it at the network's first address.
    entries = [(network, reader.get(network.split("/")[0])) for network in ("10.0.0.0/8", "10.1.0.0/16", "2001:db8::/32")]
    assert entries[0][1]["big"] == 2**128 - 1 and entries[0][1]["location"]["latitude"] == 1.5
    table = quorvel.IpMap.build(entries, ipv4_aliases=True)
    for address in ["10.2.3.4", "10.1.2.3", "2001:db8::1", "::10.1.2.3", "2002:a01:203::", "2001:0:a02:304::",
                    "::ffff:10.9.9.9", "192.0.2.1", "2001:db9::1"]:
        assert table.get(address) == reader.get(address), address
    reader.close()


def test_ip_map_lookup_many_takes_every_form():
    table = quorvel.IpMap.build([("192.0.2.0/24", "doc"), ("2001:db8::/32", "doc6")])
    v4 = ["192.0.2.1", "8.8.8.8"]
    v6 = ["2001:db8::1", "::1"]
    expected4, expected6 = ["doc", None], ["doc6", None]
    assert table.lookup_many(v4) == expected4
    assert table.lookup_many([ipaddress.ip_address(a) for a in v4 + v6]) == expected4 + expected6
    packed4 = b"".join(ipaddress.ip_address(a).packed for a in v4)
    packed6 = b"".join(ipaddress.ip_address(a).packed for a in v6)
    assert table.lookup_many(packed4, version=4) == expected4
    assert table.lookup_many(memoryview(packed6), version=6) == expected6
    numbers = array.array("I", [int(ipaddress.ip_address(a)) for a in v4])
    assert table.lookup_many(numbers) == expected4
    with pytest.raises(ValueError):
        table.lookup_many(packed4)  # raw bytes say neither family
    with pytest.raises(ValueError):
        table.lookup_many(memoryview(packed6)[::2], version=6)  # strided: not whole addresses in a row
    with pytest.raises(ValueError):
        table.lookup_many(array.array("d", [1.0]))
    with pytest.raises(ValueError):
        table.lookup_many(packed4[:-1], version=4)
    with pytest.raises(ValueError):
        table.lookup_many(["192.0.2"])
    with pytest.raises(TypeError):
        table.lookup_many([1])


def test_ip_map_lookup_many_from_numpy():
    numpy = pytest.importorskip("numpy")
    table = quorvel.IpMap.build([("10.0.0.0/8", "ten"), ("2001:db8::/32", "doc6")])
    numbers = numpy.array([0x0A000001, 0x0B000001], dtype=numpy.uint32)
    assert table.lookup_many(numbers) == ["ten", None]
    assert table.lookup_many(numbers.astype(">u4")) == ["ten", None]
    v6 = numpy.frombuffer(ipaddress.ip_address("2001:db8::5").packed * 2, dtype="V16")
    assert table.lookup_many(v6) == ["doc6", "doc6"]


def test_ip_map_errors():
    with pytest.raises(ValueError, match='add 2, "10.0.0.0/33"'):
        quorvel.IpMap.build([("10.0.0.0/8", "a"), ("10.0.0.0/33", "b")])
    with pytest.raises(TypeError):
        quorvel.IpMap.build([("10.0.0.0/8",)])
    with pytest.raises(TypeError):
        quorvel.IpMap.build([(10, "a")])
    table = quorvel.IpMap.build([(ipaddress.ip_network("10.0.0.0/8"), "a"), (ipaddress.ip_address("::1"), b"one")])
    assert table["10.1.2.3"] == "a" and table["::1"] == "one"
    with pytest.raises(KeyError):
        table["11.0.0.1"]
    with pytest.raises(ValueError):
        table.get("not an address")
    with pytest.raises(TypeError):
        table.get(3)


def test_ip_map_damaged_cut_or_removed_files(tmp_path):
    table = quorvel.IpMap.build(random_table(random.Random(4), 30))
    data = table.bytes()
    for damaged in (data[:-1], data + b"\0", data[:50], b"", data[:100] + bytes([data[100] ^ 4]) + data[101:]):
        with pytest.raises(ValueError):
            quorvel.IpMap.from_bytes(damaged)
    path = tmp_path / "t.ipmap"
    path.write_bytes(data)
    opened = quorvel.IpMap.open(str(path))
    os.remove(path)  # the mapping outlives the name
    assert opened.items() == table.items()
    with pytest.raises(FileNotFoundError):
        quorvel.IpMap.open(str(path))


# ----- The same bytes in C++ and in Python -----


def test_a_table_saved_by_the_library_answers_in_python_as_in_cpp(tmp_path):
    fixtures = os.environ.get("QUORVEL_FIXTURES")
    lookup = os.environ.get("QUORVEL_IP_LOOKUP")
    if not fixtures or not lookup:
        pytest.skip("QUORVEL_FIXTURES and QUORVEL_IP_LOOKUP name the committed table and ip_lookup")
    committed = quorvel.IpMap.open(os.path.join(fixtures, "networks.ipmap"))
    committed.verify()
    mine = quorvel.IpMap.build([("192.0.2.0/24", "py"), ("2001:db8::/33", "py6")])
    mine.save(str(tmp_path / "mine.ipmap"))
    asked = ["10.1.2.3", "2001:db8:7::5", "::ffff:203.0.113.9", "8.8.8.8", "2001:db8:ffff::1"]
    for table, path in ((committed, os.path.join(fixtures, "networks.ipmap")), (mine, str(tmp_path / "mine.ipmap"))):
        said = subprocess.run([lookup, path, *asked], capture_output=True, text=True, check=True).stdout.splitlines()
        for address, line in zip(asked, said):
            hit = table.lookup(address)
            assert line == (f"{address} {hit[0]} {hit[1]}" if hit else f"{address} not found")


def test_a_list_saved_by_prefix_filter_opens_as_an_ip_map(tmp_path):
    program = os.environ.get("QUORVEL_PREFIX_FILTER")
    if not program:
        pytest.skip("QUORVEL_PREFIX_FILTER names prefix-filter")
    listing = tmp_path / "list.txt"
    listing.write_text("10.0.0.0/8 ten\n192.0.2.0/24 doc\n2001:db8::/32 doc6\n::ffff:198.51.100.0/120 mapped\n")
    saved = tmp_path / "list.ipmap"
    subprocess.run([program, "-f", str(listing), "--save", str(saved)], check=True)
    table = quorvel.IpMap.open(str(saved))
    table.verify()
    # Each network's value is its list line, or, after "\x1f", what follows
    # the network's own text there; mapped networks stay IPv6.
    assert [(str(network), value) for network, value in table.items()] == [
        ("10.0.0.0/8", "\x1f ten"),
        ("192.0.2.0/24", "\x1f doc"),
        ("::ffff:198.51.100.0/120", "\x1f mapped"),
        ("2001:db8::/32", "\x1f doc6"),
    ]
    network, value = table.lookup("192.0.2.77")
    assert (str(network), value) == ("192.0.2.0/24", "\x1f doc")
    assert table.get("::ffff:198.51.100.9") == "\x1f mapped"
    assert table.get("198.51.100.9") is None
    assert table.get("11.0.0.1") is None

# ----- Python's habits -----


def every_kind():
    """One of each type, with what answers it must keep."""
    table = quorvel.IpMap.build(random_table(random.Random(7), 40), mapped_apart=True)
    words = [b"a", b"ab", "caf\u00e9", (b"\x80", 3)]
    trie = quorvel.Trie()
    for word in words:
        trie.insert(word)
    return [table, quorvel.FrozenSet(words), quorvel.FrozenMap([(w, b"v") for w in words]), trie]


def answers_of(thing):
    if isinstance(thing, quorvel.IpMap):
        return thing.items(), thing.lookup_many(["10.1.2.3", "::ffff:10.1.2.3", "2001:db8::1"])
    if isinstance(thing, quorvel.FrozenMap):
        return thing.items()
    return list(thing)


def test_every_type_pickles_and_answers_as_the_original():
    import pickle

    for thing in every_kind():
        again = pickle.loads(pickle.dumps(thing))
        assert type(again) is type(thing)
        assert answers_of(again) == answers_of(thing)
        if hasattr(thing, "bytes"):
            assert again.bytes() == thing.bytes()


def looked_up_in_a_child(table, addresses):
    return table.lookup_many(addresses)


def test_a_spawn_pool_gets_the_table_by_pickle():
    import multiprocessing

    table = every_kind()[0]
    asked = ["10.1.2.3", "10.200.0.1", "2001:db8::1"]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        answers = pool.starmap(looked_up_in_a_child, [(table, asked)] * 2)
    assert answers == [table.lookup_many(asked)] * 2


def test_lookup_many_names_a_bad_row_or_coerces_it():
    table = quorvel.IpMap.build([("10.0.0.0/8", "ten")])
    rows = ["10.1.2.3", None, float("nan"), "", "-", "10.1.2.3:80", "10.9.9.9"]
    with pytest.raises(TypeError, match="row 1: None is not an address"):
        table.lookup_many(rows)
    with pytest.raises(ValueError, match="row 4: '-' is not an address"):
        table.lookup_many(["10.1.2.3", "11.0.0.1", "::", "10.0.0.1", "-"])
    assert table.lookup_many(rows, errors="coerce") == ["ten", None, None, None, None, None, "ten"]
    with pytest.raises(ValueError):
        table.lookup_many(rows, errors="ignore")
    with pytest.raises(TypeError):
        table.lookup_many("10.1.2.3")  # one address, not its characters


def test_paths_buffers_and_membership_as_python_has_them(tmp_path):
    import pathlib

    table = quorvel.IpMap.build([("10.0.0.0/8", "ten"), ("::ffff:192.0.2.0/120", "mapped")], mapped_apart=True)
    path = pathlib.Path(tmp_path) / "table.ipmap"
    table.save(path)
    for where in (path, str(path), os.fsencode(path)):
        assert quorvel.IpMap.open(where).bytes() == table.bytes()
    data = table.bytes()
    for buffer in (data, bytearray(data), memoryview(data), array.array("B", data)):
        assert quorvel.IpMap.from_bytes(buffer).bytes() == data
    # Mapped apart: the mapped network answers only the IPv6 form.
    assert table.get("::ffff:192.0.2.9") == "mapped" and table.get("192.0.2.9") is None
    assert "not an address" not in table and "10.1.1.1" in table
    with pytest.raises(TypeError):
        3 in table
    with pytest.raises(IsADirectoryError):
        quorvel.IpMap.open(tmp_path)
    words = quorvel.FrozenSet([b"a", b"b"])
    words.save(pathlib.Path(tmp_path) / "words")
    assert list(quorvel.FrozenSet.open(pathlib.Path(tmp_path) / "words")) == [b"a", b"b"]
    assert list(quorvel.FrozenSet.from_bytes(memoryview(words.bytes()))) == [b"a", b"b"]


def test_the_module_says_its_version():
    assert quorvel.__version__.count(".") == 2 and all(part.isdigit() for part in quorvel.__version__.split("."))


def test_every_input_kind_answers_as_the_list_does():
    numpy = pytest.importorskip("numpy")
    table = quorvel.IpMap.build(random_table(random.Random(8), 60))
    rng = random.Random(9)
    v4 = [str(ipaddress.ip_address(0x0A000000 + rng.randrange(1 << 13))) for _ in range(50)]
    expected = table.lookup_many(v4)
    numbers = [int(ipaddress.ip_address(a)) for a in v4]
    kinds = {
        "tuple": tuple(v4),
        "object array": numpy.array(v4, dtype=object),
        "text array": numpy.array(v4),
        "bytes array": numpy.array([a.encode() for a in v4]),
        "int64": numpy.array(numbers, dtype=numpy.int64),
        "int32 of small numbers": numpy.array([n & 0x7FFFFFFF for n in numbers], dtype=numpy.int32),
        "uint64": numpy.array(numbers, dtype=numpy.uint64),
    }
    for name, addresses in kinds.items():
        want = expected if name != "int32 of small numbers" else table.lookup_many(
            [str(ipaddress.ip_address(n & 0x7FFFFFFF)) for n in numbers])
        assert table.lookup_many(addresses) == want, name
    with pytest.raises(ValueError, match="row 1: -5 is not an IPv4 number"):
        table.lookup_many(numpy.array([1, -5], dtype=numpy.int64))
    pandas = pytest.importorskip("pandas")
    assert table.lookup_many(pandas.Series(v4)) == expected
    assert table.lookup_many(pandas.Index(v4)) == expected
    assert table.lookup_many(pandas.Series(numbers, dtype="int64")) == expected
    column = pandas.Series(v4[:3] + [None, float("nan"), "-"])
    assert table.lookup_many(column, errors="coerce") == expected[:3] + [None] * 3


def test_factorize_and_contains_many_agree_with_get():
    numpy = pytest.importorskip("numpy")
    table = quorvel.IpMap.build(random_table(random.Random(10), 60) + [("192.0.2.0/24", "")])
    rng = random.Random(11)
    asked = [str(ipaddress.ip_address(0x0A000000 + rng.randrange(1 << 13))) for _ in range(300)]
    asked += ["192.0.2.1", "2001:db8::1", "8.8.8.8"]
    codes, values = table.factorize(asked)
    assert codes.dtype == numpy.int32 and len(codes) == len(asked)
    assert [values[c] if c >= 0 else None for c in codes] == [table.get(a) for a in asked]
    assert len(values) == len(set(values))  # each value once
    first = [table.get(a) for a in asked if table.get(a) is not None]
    assert values == list(dict.fromkeys(first))  # in the order they first answer
    held = table.contains_many(asked)
    assert held.dtype == numpy.bool_ and held.tolist() == [table.get(a) is not None for a in asked]
    codes, values = table.factorize(["10.0.0.1", "-"], errors="coerce")
    assert codes[1] == -1


def looked_up_on_a_worker(addresses, table):
    return table.lookup_many(addresses)


def test_a_dask_cluster_of_processes_gets_the_table():
    distributed = pytest.importorskip("distributed")
    table = every_kind()[0]
    parts = [["10.1.2.3", "10.200.0.1"], ["2001:db8::1", "::ffff:10.1.2.3"], ["not an address", "10.0.0.9"]]
    expected = [table.lookup_many(part, errors="coerce") for part in parts]
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            # A closure that holds the table, and the table scattered once.
            closed = client.gather(client.map(lambda part: table.lookup_many(part, errors="coerce"), parts))
            shared = client.scatter(table, broadcast=True)
            scattered = client.gather(
                client.map(lambda part, t: t.lookup_many(part, errors="coerce"), parts, t=shared))
    assert closed == expected and scattered == expected
