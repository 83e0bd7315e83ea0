# The Python page's example (docs/python.md): an IP table built, saved, opened and asked.
import quorvel

table = quorvel.IpMap.build([
    ("192.0.2.0/24", "documentation"),
    ("198.51.100.7-198.51.100.20", "a range"),
    ("2001:db8::/32", "documentation"),
])
table.save("/tmp/quorvel-example.ipmap")
saved = quorvel.IpMap.open("/tmp/quorvel-example.ipmap")  # read whole, checksum checked

print("192.0.2.9:", *saved.lookup("192.0.2.9"))           # 192.0.2.0/24 documentation
print(saved["2001:db8::1"], saved.get("8.8.8.8"))          # documentation None
print(saved.lookup_many(["198.51.100.8", "10.0.0.1"]))    # ['a range', None]
