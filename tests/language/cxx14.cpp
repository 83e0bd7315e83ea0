// Compiled as C++14, this must stop at one error that names C++17.
#include <quorvel/trie.h>

int main() { return 0; }
