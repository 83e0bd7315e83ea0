"""What a typed caller writes: checked by mypy against the installed
package's stubs, and run."""

import pathlib
import pickle
import tempfile
from typing import List, Optional

import quorvel


def main() -> None:
    table: quorvel.IpMap = quorvel.IpMap.build([("10.0.0.0/8", "ten"), ("2001:db8::/32", "doc")], merge=True)
    values: List[Optional[str]] = table.lookup_many(["10.1.2.3", "-", "2001:db8::1"], errors="coerce")
    assert values == ["ten", None, "doc"]
    saved: bytes = table.bytes()
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "table.ipmap"
        table.save(path)
        assert quorvel.IpMap.open(path).bytes() == saved
    again: quorvel.IpMap = pickle.loads(pickle.dumps(table))
    assert again.get("10.9.9.9") == "ten" and "not an address" not in again
    words = quorvel.FrozenMap([(b"a", b"1"), ("b", b"2")])
    value = words.get(b"a")
    assert isinstance(value, bytes) and value == b"1"
    names = quorvel.FrozenMap([("de", "Germany"), ("fr", "France")])
    name = names["de"]  # built from str: a str
    assert isinstance(name, str) and name.upper() == "GERMANY"
    print(quorvel.__version__)


if __name__ == "__main__":
    main()
