// The parts of prefix-filter that its tests, its fuzz target and the
// benchmark use too: addresses and networks as text, the list of networks
// as a frozen set with a label for each, saved to a file and mapped back,
// and the filter that decides which lines to print.
#ifndef QUORVEL_PREFIX_FILTER_NETWORK_FILTER_H
#define QUORVEL_PREFIX_FILTER_NETWORK_FILTER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quorvel/frozen.h>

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
// The dotted quad that `text` is, as inet_pton reads it for IPv4.
std::optional<Address> parseDottedQuad(std::string_view text);

// The address in a field of a line, which may carry a port or a zone:
// 1.2.3.4, 1.2.3.4:8080, 2001:db8::1, [2001:db8::1]:443, fe80::1%eth0.
std::optional<Address> parseAddressInField(std::string_view field);

// One line of a network list: a network in CIDR form, a bare address or a
// range FIRST-LAST, then perhaps blanks and a label, up to a '#'. `skip` is
// set for a blank line or a comment; otherwise either `networks` holds the
// fewest networks that cover the entry exactly, or `error` says what is wrong.
struct NetworkLine {
    bool skip = false;
    std::vector<Network> networks;
    std::string label;
    std::string error;
};
NetworkLine parseNetworkLine(std::string_view line);

// The fewest networks that cover the addresses from `first` to `last`,
// both included and of one family, in order.
std::vector<Network> networksOfRange(const Address& first, const Address& last);

// The network in the canonical form of inet_ntop, the bits after its length
// cleared, then a slash and the length: "10.0.0.0/8", "2001:db8::/32".
std::string formatNetwork(const Network& network);

// Whether the network holds the address: same family, same leading bits.
bool networkHolds(const Network& network, const Address& address);

// A network and its label, empty for none.
struct LabelledNetwork {
    Network network;
    std::string label;
};

// The networks of a list as a frozen map, a network's label its value.
// A key is one bit for the family, 0 for IPv4 and 1 for IPv6, then the
// network's bits: the families never meet, and a /0 is a one-bit key that
// is a prefix of every address of its family. It is built once, or mapped
// from a saved file, and then only read.
class NetworkSet {
public:
    // The longest network that holds an address, and its label.
    struct Match {
        Network network;
        std::string_view label;
    };

    NetworkSet();
    // The networks in any order; a network given more than once is kept
    // once, with its first label.
    explicit NetworkSet(const std::vector<LabelledNetwork>& networks);
    explicit NetworkSet(const std::vector<Network>& networks);

    // The bytes of a saved list: the frozen set, its labels as its values.
    std::string saved() const;
    // True when the bytes begin as a saved list does.
    static bool looksSaved(std::string_view firstBytes);
    // A saved list where it lies: `bytes` must outlive the set and all its
    // copies. Bytes that fail a check throw std::invalid_argument, saying
    // what is wrong.
    static NetworkSet view(std::string_view bytes, std::shared_ptr<const void> keepAlive = nullptr);

    std::optional<Match> longestMatch(const Address& address) const;
    // longestMatch of `count` addresses into out[i], their lookups in flight
    // together: in a large list, a fraction of the time of single calls.
    void longestMatches(const Address* addresses, std::size_t count, std::optional<Match>* out) const;
    std::size_t size() const { return frozen.size(); }

private:
    friend class NetworkList;
    NetworkSet(FrozenQuorvel frozen, std::shared_ptr<const void> keepAlive);
    std::string_view labelOf(std::size_t ordinal) const;
    std::optional<Match> matchOf(const Address& address, const std::optional<FrozenQuorvel::Match>& match) const;

    FrozenQuorvel frozen;                 // the networks, their labels as values
    std::shared_ptr<const void> storage;  // what `frozen` lies in, when it is a view
};

struct TrieKey;

// A list's networks as they are read, 32 bytes each with the labels' text
// apart, then built into a NetworkSet: what the program holds while it
// loads a large list.
class NetworkList {
public:
    // One network given at two lines with two labels.
    struct Conflict {
        Network network;
        std::size_t firstLine;
        std::size_t secondLine;
    };

    NetworkList();
    NetworkList(const NetworkList&) = delete;
    NetworkList& operator=(const NetworkList&) = delete;
    ~NetworkList();

    void add(const Network& network, std::string_view label, std::size_t line);
    std::size_t size() const;
    // The set, or the first network given twice with two labels. The list
    // is empty afterwards.
    std::variant<NetworkSet, Conflict> finish();
    // The set, where a network given twice keeps its first label.
    NetworkSet finishKeepingFirstLabels();

private:
    struct Entry;
    std::optional<Conflict> sortAndFindConflict();
    std::string_view labelOf(const Entry& entry) const;
    static Network networkOf(const TrieKey& key);
    NetworkSet build();

    std::vector<Entry> entries;
    std::string labelText;
};

// Which lines to print and how.
struct FilterOptions {
    bool invert = false;       // print the lines that do not match
    bool showNetwork = false;  // append a tab, the longest network and its label to a printed matching line
    bool countOnly = false;    // print nothing but the number of lines that would be printed
    int field = 0;             // 0: the first field as it stands; N: the Nth field split at blanks and tabs
    bool anywhere = false;     // every address anywhere in the line
};

// The first field of a line: up to the first blank, tab or carriage return.
std::string_view firstField(std::string_view line);
// Field n, from 1, of the fields that runs of blanks, tabs and carriage
// returns separate; empty when there are fewer.
std::string_view nthField(std::string_view line, int n);
// Calls `found(address)` for every address anywhere in the line, in order,
// until it returns true: each maximal run of hex digits, dots and colons that
// inet_pton reads as an address, or that is an IPv4 address, a colon and a
// port. True when `found` returned true.
template <class Found>
bool forEachAddress(std::string_view line, Found found);

// Decides for each line whether it is printed and appends what is printed to
// `out`: the line, with the network and label before a final carriage return
// when they are shown, and a line end.
class LineFilter {
public:
    LineFilter(const NetworkSet& networks, FilterOptions options) : networks(networks), options(options) {}

    // `line` comes without its line end; a carriage return before it is
    // part of the line.
    void filter(std::string_view line, std::string& out);
    // The same for `count` lines in a row, their lookups done together.
    void filter(const std::string_view* lines, std::size_t count, std::string& out);
    std::size_t printed() const { return count; }

private:
    std::optional<NetworkSet::Match> matchOf(std::string_view line) const;
    std::optional<Address> addressOf(std::string_view line) const;
    std::string_view fieldOf(std::string_view line) const;
    void emit(std::string_view line, const std::optional<NetworkSet::Match>& match, std::string& out);

    const NetworkSet& networks;
    FilterOptions options;
    std::size_t count = 0;
};

inline bool isAddressCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

template <class Found>
bool forEachAddress(std::string_view line, Found found) {
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && !isAddressCharacter(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && isAddressCharacter(line[end])) ++end;
        if (end > at) {
            if (const std::optional<Address> address = parseAddressInField(line.substr(at, end - at))) {
                if (found(*address)) return true;
            }
        }
        at = end;
    }
    return false;
}

}  // namespace netfilter

#endif
