// Stores two keys, cuts one and lists what is left. Exits with 1 when a
// lookup disagrees with what was stored.
#include <iostream>

#include <quorvel/trie.h>

int main() {
    Quorvel trie;
    int kept[] = {1, 0, 1};
    int removed[] = {0, 1};
    trie.insert(kept, 3);
    trie.insert(removed, 2);
    const bool storedBoth = trie.contains(kept, 3) && trie.contains(removed, 2);
    trie.cut(removed, 2);
    const bool cutOne = trie.contains(kept, 3) && !trie.contains(removed, 2);
    trie.print();
    return storedBoth && cutOne ? 0 : 1;
}
