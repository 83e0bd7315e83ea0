// The parts of prefix-filter that its tests, its fuzz target and the
// benchmark use too: addresses and networks as text, the set of networks on
// a trie, and the filter that decides which lines to print.
#ifndef QUORVEL_EXAMPLES_NETWORK_FILTER_H
#define QUORVEL_EXAMPLES_NETWORK_FILTER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quorvel/trie.h>

namespace netfilter {

// An IPv4 address (family 4, 4 bytes) or an IPv6 address (family 6, 16
// bytes), in network byte order.
struct Address {
    int family = 4;
    unsigned char bytes[16] = {};

    std::size_t bitCount() const { return family == 4 ? 32 : 128; }
};

// An address and the number of its leading bits that make the network.
struct Network {
    Address address;
    std::size_t length = 0;
};

// The address that `text` is, as inet_pton reads it: IPv6 when the text
// holds a colon, IPv4 otherwise. Nothing else is an address.
std::optional<Address> parseAddress(std::string_view text);

// One line of a network list. `skip` is set for a blank line or a comment;
// otherwise either `network` is set or `error` says what is wrong.
struct NetworkLine {
    bool skip = false;
    Network network;
    std::string error;
};
NetworkLine parseNetworkLine(std::string_view line);

// The network in the canonical form of inet_ntop, the bits after its length
// cleared, then a slash and the length: "10.0.0.0/8", "2001:db8::/32".
std::string formatNetwork(const Network& network);

// Whether the network holds the address: same family, same leading bits.
bool networkHolds(const Network& network, const Address& address);

// Networks of both families on one trie. A key is one bit for the family,
// 0 for IPv4 and 1 for IPv6, then the network's bits: the families never
// meet, and a /0 is a one-bit key that is a prefix of every address of its
// family.
class NetworkSet {
public:
    // Adds the network; bits after its length are never read.
    void add(const Network& network);
    // Adds them all in key order, so that each insert walks where the one
    // before it did and the trie's nodes come to lie in key order: many
    // times faster than adding a large list in its own order.
    void addAll(const std::vector<Network>& networks);
    // The longest network that holds the address, if any.
    std::optional<Network> longestMatch(const Address& address) const;
    std::size_t size() const { return trie.size(); }

private:
    Quorvel trie;
};

// Which lines to print and how. A line matches when its first field, up to
// the first blank, tab or carriage return, is an address that some network
// holds.
struct FilterOptions {
    bool invert = false;       // print the lines that do not match
    bool showNetwork = false;  // append a tab and the longest network to a printed matching line
    bool countOnly = false;    // print nothing but the number of lines that would be printed
};

// The first field of a line: up to the first blank, tab or carriage return.
std::string_view firstField(std::string_view line);

// Decides for each line whether it is printed and appends what is printed to
// `out`: the line, with the network before a final carriage return when it
// is shown, and a line end.
class LineFilter {
public:
    LineFilter(const NetworkSet& networks, FilterOptions options) : networks(networks), options(options) {}

    // `line` comes without its line end; a carriage return before it is
    // part of the line.
    void filter(std::string_view line, std::string& out);
    std::size_t printed() const { return count; }

private:
    const NetworkSet& networks;
    FilterOptions options;
    std::size_t count = 0;
};

}  // namespace netfilter

#endif
