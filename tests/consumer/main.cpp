// Uses every public name of the trie the way another project would, from an
// installed package or from the source tree. Exits with 1 when an answer
// disagrees with what was stored.
#include <cstddef>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include <quorvel/trie.h>

namespace {

bool intForms() {
    Quorvel trie;
    int kept[] = {1, 0, 1};
    int removed[] = {0, 1};
    trie.insert(kept, 3);
    trie.insert(removed, 2);
    const bool storedBoth = trie.contains(kept, 3) && trie.contains(removed, 2);
    trie.cut(removed, 2);
    const bool cutOne = trie.contains(kept, 3) && !trie.contains(removed, 2);
    trie.print();
    trie.myPrintIsBetterThanYoursQuillop();
    const bool queries = trie.longestPrefix(kept, 3) == std::optional<std::size_t>(3) &&
                         !trie.withPrefix(kept, 1).empty() && trie.erase(kept, 3) && !trie.erase(kept, 3);
    return storedBoth && cutOne && queries;
}

bool byteForms() {
    Quorvel trie;
    const unsigned char net[] = {10, 1};  // 10.1/16
    const unsigned char host[] = {10, 1, 2, 3};
    bool ok = trie.insert(net, 16) && !trie.insert(net, 16) && trie.insert(std::string_view("ab"));
    ok = ok && trie.contains(net, 16) && trie.contains("ab") && trie.longestPrefix(host, 32) == 16u;
    ok = ok && trie.longestPrefix("abc") == 16u;
    std::size_t under = 0;
    for (const Quorvel::KeyView& key : trie.withPrefix(host, 8)) under += key.size() == 16 && key[4] == 1 ? 1 : 0;
    for (const Quorvel::KeyView& key : trie.withPrefix("a")) under += key.data()[1] == 'b' ? 1 : 0;
    ok = ok && under == 2;
    trie.cut(net, 16);
    trie.cut("ab");
    return ok && trie.empty() && !trie.erase(net, 16) && !trie.erase("ab");
}

bool lifetime() {
    Quorvel trie;
    trie.insert("x");
    Quorvel moved(std::move(trie));
    Quorvel assigned;
    assigned = std::move(moved);
    Quorvel other;
    swap(assigned, other);
    other.swap(assigned);
    std::size_t keys = 0;
    for (Quorvel::const_iterator it = assigned.begin(); it != assigned.end(); ++it) keys += it->size() == 8 ? 1 : 0;
    const bool ok = keys == 1 && assigned.size() == 1 && trie.empty() && moved.nodeCount() == 2 &&
                    assigned.getZeroRoot() != nullptr && assigned.getOneRoot() != nullptr;
    assigned.clear();
    return ok && assigned.empty() && assigned.cbegin() == assigned.cend();
}

}  // namespace

int main() {
    const bool ok = intForms() && byteForms() && lifetime();
    std::cout << (ok ? "consumer: every answer as stored" : "consumer: a wrong answer") << std::endl;
    return ok ? 0 : 1;
}
