#include "network_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace netfilter {
namespace {

// The longest address text, with room for inet_pton's terminating zero.
constexpr std::size_t kAddressTextMax = INET6_ADDRSTRLEN;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Text from the input for a message: bytes that are not printable come out
// as \xHH, and long text is cut, so that no input can garble the terminal.
std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 60;
    std::string shown = "'";
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown + (text.size() > kShown ? "'..." : "'");
}

// A prefix length: decimal digits and nothing else, at most `limit`.
NetworkLine lengthOf(std::string_view text, std::size_t limit, NetworkLine line) {
    std::size_t digits = 0;
    std::size_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        if (value <= limit) value = value * 10 + static_cast<std::size_t>(text[digits] - '0');
    }
    if (text.empty()) {
        line.error = "no prefix length after '/'";
    } else if (digits == 0) {
        line.error = "prefix length " + quoted(text) + " is not a number";
    } else if (digits < text.size()) {
        line.error = "text after the prefix length: " + quoted(text.substr(digits));
    } else if (value > limit) {
        line.error = "prefix length " + std::string(text) + " is out of range for IPv" +
                     std::to_string(line.network.address.family) + " (0 to " + std::to_string(limit) + ")";
    } else {
        line.network.length = value;
    }
    return line;
}

// Bit i of an address, most significant first.
int bitOf(const Address& address, std::size_t i) { return address.bytes[i / 8] >> (7 - i % 8) & 1; }

// The trie's key of the first `bits` bits of an address: the family bit,
// then those bits, the rest zero. Up to 1 + 128 bits. Keys compare as the
// trie orders them.
struct TrieKey {
    unsigned char bytes[17] = {};
    std::size_t bits = 0;

    bool operator<(const TrieKey& other) const {
        const int order = std::memcmp(bytes, other.bytes, sizeof bytes);
        return order != 0 ? order < 0 : bits < other.bits;
    }
};

Address cleared(Address address, std::size_t bits) {
    for (std::size_t i = bits; i < address.bitCount(); ++i) {
        address.bytes[i / 8] = static_cast<unsigned char>(address.bytes[i / 8] & ~(0x80u >> (i % 8)));
    }
    return address;
}

TrieKey keyOf(const Address& address, std::size_t bits) {
    TrieKey key;
    key.bits = 1 + bits;
    unsigned carry = address.family == 6 ? 1 : 0;
    const std::size_t bytes = address.bitCount() / 8;
    for (std::size_t i = 0; i < bytes; ++i) {
        key.bytes[i] = static_cast<unsigned char>(carry << 7 | address.bytes[i] >> 1);
        carry = address.bytes[i] & 1u;
    }
    key.bytes[bytes] = static_cast<unsigned char>(carry << 7);
    return key;
}

}  // namespace

std::optional<Address> parseAddress(std::string_view text) {
    // inet_pton reads up to a terminating zero, so a zero inside the text
    // would end it early: such text is no address.
    if (text.empty() || text.size() >= kAddressTextMax || text.find('\0') != std::string_view::npos) return {};
    char terminated[kAddressTextMax];
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    Address address;
    address.family = text.find(':') != std::string_view::npos ? 6 : 4;
    if (inet_pton(address.family == 6 ? AF_INET6 : AF_INET, terminated, address.bytes) != 1) return {};
    return address;
}

NetworkLine parseNetworkLine(std::string_view text) {
    NetworkLine line;
    const std::string_view content = trimmed(text.substr(0, text.find('#')));
    if (content.empty()) {
        line.skip = true;
        return line;
    }
    const std::size_t slash = content.find('/');
    const std::string_view addressText = content.substr(0, slash);
    const std::optional<Address> address = parseAddress(addressText);
    if (!address) {
        line.error = quoted(addressText) + " is not an IPv4 or IPv6 address";
        return line;
    }
    line.network.address = *address;
    line.network.length = address->bitCount();
    if (slash == std::string_view::npos) return line;
    return lengthOf(content.substr(slash + 1), address->bitCount(), line);
}

std::string formatNetwork(const Network& network) {
    const Address address = cleared(network.address, network.length);
    char text[kAddressTextMax];
    inet_ntop(address.family == 6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(network.length);
}

bool networkHolds(const Network& network, const Address& address) {
    if (network.address.family != address.family) return false;
    for (std::size_t i = 0; i < network.length; ++i) {
        if (bitOf(network.address, i) != bitOf(address, i)) return false;
    }
    return true;
}

void NetworkSet::add(const Network& network) {
    const TrieKey key = keyOf(network.address, network.length);
    trie.insert(key.bytes, key.bits);
}

void NetworkSet::addAll(const std::vector<Network>& networks) {
    std::vector<TrieKey> keys;
    keys.reserve(networks.size());
    for (const Network& network : networks)
        keys.push_back(keyOf(cleared(network.address, network.length), network.length));
    std::sort(keys.begin(), keys.end());
    for (const TrieKey& key : keys) trie.insert(key.bytes, key.bits);
}

std::optional<Network> NetworkSet::longestMatch(const Address& address) const {
    const TrieKey key = keyOf(address, address.bitCount());
    const std::optional<std::size_t> bits = trie.longestPrefix(key.bytes, key.bits);
    // Every stored key holds the family bit, so a match has at least 1 bit.
    if (!bits || *bits == 0) return {};
    return Network{address, *bits - 1};
}

std::string_view firstField(std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    return line.substr(0, end);
}

void LineFilter::filter(std::string_view line, std::string& out) {
    std::optional<Network> match;
    if (const std::optional<Address> address = parseAddress(firstField(line))) match = networks.longestMatch(*address);
    if (match.has_value() == options.invert) return;
    ++count;
    if (options.countOnly) return;
    const bool endsInCr = !line.empty() && line.back() == '\r';
    if (!match || !options.showNetwork) {
        out.append(line.data(), line.size());
    } else {
        out.append(line.data(), line.size() - (endsInCr ? 1 : 0));
        out += '\t';
        out += formatNetwork(*match);
        if (endsInCr) out += '\r';
    }
    out += '\n';
}

}  // namespace netfilter
