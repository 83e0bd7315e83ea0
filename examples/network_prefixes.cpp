// Network prefixes as keys of whole and partial bytes: which stored network
// holds an address, and which networks lie inside another.
#include <cstddef>
#include <cstdio>

#include <quorvel/trie.h>

namespace {

// Writes the IPv4 network of the first `bits` bits, the others cleared.
void printNetwork(const unsigned char* bytes, std::size_t bits) {
    unsigned char address[4] = {};
    for (std::size_t i = 0; i < (bits + 7) / 8; ++i) address[i] = bytes[i];
    if (bits % 8 != 0) address[bits / 8] = static_cast<unsigned char>(address[bits / 8] & 0xFF00u >> bits % 8);
    std::printf("%d.%d.%d.%d/%zu\n", address[0], address[1], address[2], address[3], bits);
}

}  // namespace

int main() {
    Quorvel networks;
    const unsigned char tenSlash8[] = {10};           // 10.0.0.0/8
    const unsigned char tenOneSlash16[] = {10, 1};    // 10.1.0.0/16
    const unsigned char tenOneTwo[] = {10, 1, 2};     // 10.1.2.0/24
    const unsigned char tenOneHigh[] = {10, 1, 128};  // 10.1.128.0/17
    networks.insert(tenSlash8, 8);
    networks.insert(tenOneSlash16, 16);
    networks.insert(tenOneTwo, 24);
    networks.insert(tenOneHigh, 17);

    const unsigned char address[] = {10, 1, 200, 7};  // 10.1.200.7
    if (const auto bits = networks.longestPrefix(address, 32)) {
        std::printf("10.1.200.7 is in ");
        printNetwork(address, *bits);  // the address's first *bits bits are the network's
    }
    std::printf("inside 10.1.0.0/16:\n");
    for (const Quorvel::KeyView& network : networks.withPrefix(tenOneSlash16, 16)) {
        printNetwork(network.data(), network.size());
    }
    return 0;
}
