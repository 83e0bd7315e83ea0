// The program `test`: runs one fixed script against a trie and reports each
// stage. Which script runs is a build choice: QUORVEL_SCRIPT_KEYS is 3 for
// the three-key script (the default) or 2 for the two-key script. The two
// differ only in their first listing: the three-key script stores a third key
// and lists the keys as digits; the two-key script lists them as numbers and
// blanks.

#include <iostream>

#include <quorvel/trie.h>

#ifndef QUORVEL_SCRIPT_KEYS
#define QUORVEL_SCRIPT_KEYS 3
#endif
static_assert(QUORVEL_SCRIPT_KEYS == 2 || QUORVEL_SCRIPT_KEYS == 3, "QUORVEL_SCRIPT_KEYS must be 2 or 3");

namespace {

void say(const char* line) { std::cout << line << std::endl; }

}  // namespace

int main() {
    int x[] = {0, 1, 0};
    int y[] = {1, 0, 1, 1, 0};
    int z[] = {0, 1, 1, 0, 1, 1};

    Quorvel* trie = new Quorvel();
    say("success! Created test");
    trie->insert(x, 3);
    say("success! inserted x");
    trie->insert(y, 5);
    say("success! inserted y");
    if (QUORVEL_SCRIPT_KEYS == 3) {
        trie->insert(z, 6);
        say("success! inserted z");
        trie->print();
    } else {
        trie->myPrintIsBetterThanYoursQuillop();
    }
    say("Print Done!");
    trie->cut(x, 3);
    say("success! cut tree");
    trie->myPrintIsBetterThanYoursQuillop();
    delete trie;
    say("success! Completed test");
    return 0;
}
