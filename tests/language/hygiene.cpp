// The public headers together: what the preprocessor has after them is
// compared with the headers' include guards.
#include <quorvel/frozen.h>
#include <quorvel/ip.h>
#include <quorvel/parallel.h>
#include <quorvel/trie.h>

int main() { return 0; }
