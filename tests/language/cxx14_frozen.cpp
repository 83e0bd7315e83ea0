// Compiled as C++14, this must stop at one error that names C++17.
#include <quorvel/frozen.h>

int main() { return 0; }
