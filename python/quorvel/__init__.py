"""Quorvel: a trie of bit strings, its frozen form (a set or a map saved as
one block of bytes and read where it lies), and IpMap, a frozen table from
IPv4 and IPv6 networks to values. The bytes are those the C++ library and
prefix-filter --save write."""

from ._quorvel import FrozenMap, FrozenSet, IpMap, Trie, __version__

# Named as the package names them, so that a pickle says quorvel.IpMap.
for _type in (FrozenMap, FrozenSet, IpMap, Trie):
    _type.__module__ = __name__
del _type

__all__ = ["FrozenMap", "FrozenSet", "IpMap", "Trie", "__version__"]
