// Looks addresses up in a saved IpMap, from the command line:
//
//   ip_lookup TABLE ADDRESS...
//
// prints, for each address, the network that holds it and its value, or
// "not found"; exit status 1 when an address or the table is bad.
#include <quorvel/ip.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ip_lookup TABLE ADDRESS...\n");
        return 2;
    }
    try {
        const quorvel::IpMap table = quorvel::IpMap::open(argv[1]);
        for (int i = 2; i < argc; ++i) {
            if (const auto hit = table.lookup(argv[i])) {
                std::printf("%s %s %.*s\n", argv[i], hit->network.toString().c_str(),
                            static_cast<int>(hit->value.size()), hit->value.data());
            } else {
                std::printf("%s not found\n", argv[i]);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ip_lookup: %s\n", error.what());
        return 1;
    }
    return 0;
}
