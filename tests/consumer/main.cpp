// Uses every public name of the trie the way another project would, from an
// installed package or from the source tree. Exits with 1 when an answer
// disagrees with what was stored.
#include <cstddef>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <quorvel/frozen.h>
#include <quorvel/ip.h>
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
    // The order matters: a stored key counts as its own prefix, so the longest is 3 bits while
    // kept is stored. && runs left to right, so both queries come before the first erase takes the
    // key out, and the second erase must find nothing.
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
    // Bits are indexed from the top of the first byte: 10 is 00001010, so key[4] is 1. The first 8
    // bits of host leave net as the one match; the text prefix on the next line adds "ab", which
    // makes 2.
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
    // The key goes to other here and comes back with the member swap below, so the checks expect
    // it in assigned. The unqualified call finds the trie's own swap by argument-dependent lookup.
    swap(assigned, other);
    other.swap(assigned);
    std::size_t keys = 0;
    for (Quorvel::const_iterator it = assigned.begin(); it != assigned.end(); ++it) keys += it->size() == 8 ? 1 : 0;
    const bool ok = keys == 1 && assigned.size() == 1 && trie.empty() && moved.nodeCount() == 2 &&
                    assigned.getZeroRoot() != nullptr && assigned.getOneRoot() != nullptr;
    assigned.clear();
    return ok && assigned.empty() && assigned.cbegin() == assigned.cend();
}

bool setHabits() {
    Quorvel trie;
    const int key[] = {1, 0, 1};
    bool ok = trie.insert(key, 3) && trie.insert("ab") && trie.insert("abc") && trie.insert("b");
    const Quorvel::Key first = *trie.begin();
    ok = ok && first.bytes() == "ab" && first.tree() == 0 && first < *trie.find("b") && first == *trie.find("ab");
    ok = ok && std::hash<Quorvel::Key>()(first) == std::hash<Quorvel::Key>()(*trie.find("ab"));
    ok = ok && trie.lowerBound("aa")->bytes() == "ab" && trie.find(key, 3) != trie.end();
    const unsigned char none[] = {0};
    ok = ok && trie.find(none, 8) == trie.end() && trie.lowerBound(none, 1) == trie.begin();
    // Each count depends on the erase before it: "ab" and "abc" go first, then 101, which leaves
    // "b" as the one key beginning with 0. Were "ab" and "abc" still there, the last count would
    // be 3.
    ok = ok && trie.erasePrefix("ab") == 2 && trie.erasePrefix(key, 1) == 1 && trie.erasePrefix(none, 1) == 1;
    trie.insert("x");
    // erase(it) returns the iterator to go on from, so the loop header has no increment.
    for (auto it = trie.begin(); it != trie.end();) it = trie.erase(it);
    std::ostringstream out;
    trie.insert("a");
    trie.print(out);
    trie.myPrintIsBetterThanYoursQuillop(out);
    trie.cut("a", out);
    trie.cut(none, 8, out);
    trie.cut(key, 3, out);
    return ok && trie.empty() && trie.checkInvariants().empty() && out.str().find("loop starting") != std::string::npos;
}

bool frozen() {
    Quorvel trie;
    trie.insert("ab");
    trie.insert("b");
    const FrozenQuorvel fromTrie(trie);
    FrozenQuorvel::Builder builder;
    builder.add("ab");
    builder.add(reinterpret_cast<const unsigned char*>("b"), 8);
    const FrozenQuorvel built = builder.finish();
    // viewed is handed a pointer into built's bytes, so built has to stay in scope while viewed is
    // used. copied comes from the same bytes but owns its own.
    const FrozenQuorvel viewed = FrozenQuorvel::view(built.bytes().data(), built.bytes().size());
    const FrozenQuorvel copied = FrozenQuorvel::fromBytes(built.bytes().data(), built.bytes().size());
    const int ints[] = {0, 1, 1, 0, 0, 0, 0, 1};
    const std::optional<FrozenQuorvel::Match> match = viewed.longestMatch("abc");
    bool ok = fromTrie.bytes() == built.bytes() && viewed.size() == 2 && !viewed.empty() && copied.ownsBytes();
    // Ordinals follow key order: "ab" is 0 and "b" is 1, and lowerBound("c") gives 2, one past the
    // last. The ints spell "a", of which no stored key is a prefix, hence nullopt.
    ok = ok && viewed.contains("ab") && viewed.find("b") == std::optional<std::size_t>(1) && match &&
         match->bits == 16 && match->ordinal == 0 && viewed.longestPrefix(ints, 8) == std::nullopt &&
         viewed.withPrefix("a").size() == 1 && viewed.lowerBound("c") == 2 && viewed.keyAt(1).bytes() == "b";
    std::size_t keys = 0;
    // The sum is (0 + 1) + (1 + 1) = 3; adding 1 makes ordinal 0 count as well.
    for (FrozenQuorvel::const_iterator it = viewed.begin(); it != viewed.end(); ++it) keys += it.ordinal() + 1;
    return ok && keys == 3;
}

bool ipTable() {
    quorvel::IpMap::Builder builder;
    builder.add("192.0.2.0/24", "doc").add(quorvel::IpNetwork::parse("2001:db8::/32"), "doc6");
    // The range runs from last byte 7 to last byte 20 (0x14), so it is not a single network. The
    // block asked about below, last bytes 8 to 15, lies wholly inside it and counts as covered.
    builder.add(quorvel::IpAddress::parse("198.51.100.7"), quorvel::IpAddress::v4(0xC6336414u), "range");
    const quorvel::IpMap built = builder.finish();
    const quorvel::IpMap viewed = quorvel::IpMap::view(built.bytes().data(), built.bytes().size());
    viewed.verify();
    const std::optional<quorvel::IpMap::Hit> hit = viewed.lookup("::ffff:192.0.2.9");
    std::optional<quorvel::IpMap::Hit> many[1];
    const quorvel::IpAddress asked = quorvel::IpAddress::parse("2001:db8::1");
    viewed.lookupMany(&asked, 1, many);
    std::size_t entries = 0;
    for (const auto& entry : viewed) entries += entry.first.length() > 0;
    return hit && hit->network.toString() == "192.0.2.0/24" && hit->value == "doc" && many[0] &&
           many[0]->value == "doc6" && viewed.covers(quorvel::IpNetwork::parse("198.51.100.8/29")) &&
           !viewed.overlaps(quorvel::IpNetwork::parse("10.0.0.0/8")) && entries == viewed.size();
}

}  // namespace

int main() {
    // && stops at the first part that answers false, so the later parts do not run then. Exit code
    // 1 alone does not say which part failed.
    const bool ok = intForms() && byteForms() && lifetime() && setHabits() && frozen() && ipTable();
    std::cout << (ok ? "consumer: every answer as stored" : "consumer: a wrong answer") << std::endl;
    return ok ? 0 : 1;
}
