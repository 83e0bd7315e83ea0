// Compiled as C++20: the iterator is a std::forward_iterator, and keys order
// with <=>.
#include <compare>
#include <iterator>

#include <quorvel/trie.h>

static_assert(std::forward_iterator<Quorvel::const_iterator>);
static_assert(std::is_same_v<decltype(Quorvel::Key() <=> Quorvel::Key()), std::strong_ordering>);

int main() {
    Quorvel trie;
    trie.insert("a");
    return (*trie.begin() <=> Quorvel::Key()) > 0 ? 0 : 1;
}
