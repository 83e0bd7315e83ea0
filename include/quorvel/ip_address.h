// IP addresses and networks: IpAddress and IpNetwork, read from text and
// written as inet_ntop writes them, shared by IpMap and prefix-filter.
//
//   quorvel::IpAddress a = quorvel::IpAddress::parse("192.0.2.1");
//   quorvel::IpNetwork n = quorvel::IpNetwork::parse("192.0.2.0/24");
//   n.contains(a);  // true
//
// Text read: a dotted quad's octets in decimal, one to three digits each,
// leading zeros and all (never octal); IPv6 in every form inet_pton takes.
// Reading a log's addresses is the hot path of prefix-filter, so the
// readers run on x86's vectors where the compiler has them.
#ifndef QUORVEL_IP_ADDRESS_H
#define QUORVEL_IP_ADDRESS_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/ip_address.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "detail/ip_bits.h"
#include "detail/ip_text.h"

namespace quorvel {

class IpNetwork;
class IpMap;

enum class IpFamily : unsigned char { v4, v6 };

// An IPv4 or IPv6 address. Ordered by family, IPv4 first, then by number.
class IpAddress {
public:
    // 0.0.0.0.
    IpAddress() = default;
    // From its number: v4(0xC0000201) is 192.0.2.1.
    static IpAddress v4(std::uint32_t number) {
        return IpAddress(IpFamily::v4, detail::Bits128{std::uint64_t{number} << 32, 0});
    }
    // From its bytes in network order: 4 for IPv4, 16 for IPv6.
    static IpAddress v4(const unsigned char bytes[4]) { return IpAddress(IpFamily::v4, detail::fromBytes(bytes, 4)); }
    static IpAddress v6(const unsigned char bytes[16]) { return IpAddress(IpFamily::v6, detail::fromBytes(bytes, 16)); }

    // A dotted quad (its octets decimal, leading zeros and all) or IPv6 text
    // in any form inet_pton takes; throws std::invalid_argument otherwise.
    static IpAddress parse(std::string_view text) {
        if (std::optional<IpAddress> address = tryParse(text)) return *address;
        throw std::invalid_argument("not an IP address: \"" + std::string(text) + "\"");
    }
    static std::optional<IpAddress> tryParse(std::string_view text) {
        std::uint32_t number;
        if (detail::parseDottedQuad(text, number)) return v4(number);
        unsigned char bytes[16];
        if (detail::parseIPv6(text, bytes)) return v6(bytes);
        return std::nullopt;
    }

    IpFamily family() const { return family_; }
    bool isV4() const { return family_ == IpFamily::v4; }
    // 32 or 128.
    unsigned width() const { return isV4() ? 32 : 128; }
    // The IPv4 address's number; 0 for IPv6.
    std::uint32_t v4Number() const { return isV4() ? static_cast<std::uint32_t>(bits_.hi >> 32) : 0; }
    // The address in network order: the first 4 bytes for IPv4, all 16 for IPv6.
    std::array<unsigned char, 16> bytes() const {
        std::array<unsigned char, 16> out{};
        for (unsigned i = 0; i < width() / 8; ++i) out[i] = detail::byteOf(bits_, i);
        return out;
    }
    // True for ::ffff:a.b.c.d.
    bool isV4Mapped() const { return !isV4() && bits_.hi == 0 && bits_.lo >> 32 == 0xFFFF; }
    // The IPv4 address of a mapped one; any other is itself.
    IpAddress unmapped() const { return isV4Mapped() ? v4(static_cast<std::uint32_t>(bits_.lo)) : *this; }

    // As inet_ntop writes it.
    std::string toString() const {
        char text[detail::kAddressTextMax];
        return std::string(text, toChars(text));
    }
    // As toString() writes it, at `out`, which has room for kLongestText
    // characters; how many. No allocation, for writers of many.
    static constexpr std::size_t kLongestText = detail::kAddressTextMax - 1;
    std::size_t toChars(char* out) const {
        if (isV4()) return detail::formatDottedQuadInto(v4Number(), out);
        return detail::formatIPv6Into(bytes().data(), out);
    }
    // Written as toString() writes it, to any stream: a template, so that
    // the header needs only <iosfwd> and its user's stream.
    template <class Char, class Traits>
    friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out,
                                                        const IpAddress& address) {
        return out << address.toString().c_str();
    }

    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.family_ == b.family_ && a.bits_ == b.bits_;
    }
    friend bool operator!=(const IpAddress& a, const IpAddress& b) { return !(a == b); }
    friend bool operator<(const IpAddress& a, const IpAddress& b) {
        return a.family_ != b.family_ ? a.family_ < b.family_ : a.bits_ < b.bits_;
    }
    friend bool operator>(const IpAddress& a, const IpAddress& b) { return b < a; }
    friend bool operator<=(const IpAddress& a, const IpAddress& b) { return !(b < a); }
    friend bool operator>=(const IpAddress& a, const IpAddress& b) { return !(a < b); }

private:
    friend class IpNetwork;
    friend class IpMap;
    IpAddress(IpFamily family, detail::Bits128 bits) : bits_(bits), family_(family) {}
    int familyIndex() const { return isV4() ? 0 : 1; }

    detail::Bits128 bits_;  // the first bit first; IPv4 in the top 32
    IpFamily family_ = IpFamily::v4;
};

// Readers of an address that more text follows, as in a log's lines; they
// read nothing past what they are given. Built for x86's vectors or with
// byte loops alone (QUORVEL_IP_TEXT_BYTE_LOOPS), each build in a namespace
// of its own, so that a test may hold both.
#if defined(__SSE2__) && !defined(QUORVEL_IP_TEXT_BYTE_LOOPS)
#define QUORVEL_IP_ADDRESS_READERS ip_text_vectors
#else
#define QUORVEL_IP_ADDRESS_READERS ip_text_byte_loops
#endif
inline namespace QUORVEL_IP_ADDRESS_READERS {

// The dotted quad that `text` starts with, its last octet taking every
// digit that follows (so "1.2.3.4567" starts with none): its length, 0 for
// none; its number in `number`.
inline std::size_t readDottedQuad(std::string_view text, std::uint32_t& number) {
    return detail::dottedQuadAt(text, number);
}

// The IPv6 address that the whole of `text` is.
inline std::optional<IpAddress> tryParseIPv6(std::string_view text) {
    unsigned char bytes[16];
    if (!detail::parseIPv6(text, bytes)) return std::nullopt;
    return IpAddress::v6(bytes);
}

// Of 48 bytes at `text`: the run of hex digits, colons and dots they start
// with, where it is an IPv6 address of hex groups alone (in full or with
// one "::", as servers log them) of 16 to 39 characters: its length, 0 for
// any other run. Read in one pass on x86's vectors.
inline std::size_t readIPv6HexGroups48(const char* text, IpAddress& address) {
    unsigned char bytes[16];
    const std::size_t length = detail::hexGroupsRunIn48(text, bytes);
    if (length != 0) address = IpAddress::v6(bytes);
    return length;
}

}  // namespace QUORVEL_IP_ADDRESS_READERS
#undef QUORVEL_IP_ADDRESS_READERS

// A network: an address and a bit count, the bits after the count zero.
// Ordered as keys are: by family, then first address, then shorter first.
class IpNetwork {
public:
    // 0.0.0.0/0.
    IpNetwork() = default;
    // The network of `length` bits that holds `address`; throws
    // std::invalid_argument when the length is longer than the family's.
    IpNetwork(const IpAddress& address, unsigned length) : first_(address), length_(length) {
        if (length > address.width()) refuseLength(length, address.width());
        first_.bits_ = address.bits_ & detail::leadingOnes(length);
    }

    // "address/length", or an address alone for its host network; the bits
    // after the length are cleared. Throws std::invalid_argument otherwise.
    static IpNetwork parse(std::string_view text) {
        if (std::optional<IpNetwork> network = tryParse(text)) return *network;
        throw std::invalid_argument("not an IP network: \"" + std::string(text) + "\"");
    }
    static std::optional<IpNetwork> tryParse(std::string_view text) {
        const std::size_t slash = text.find('/');
        const std::optional<IpAddress> address = IpAddress::tryParse(text.substr(0, slash));
        if (!address) return std::nullopt;
        if (slash == std::string_view::npos) return IpNetwork(*address, address->width());
        const std::string_view digits = text.substr(slash + 1);
        unsigned length = 0;
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            length = length * 10 + static_cast<unsigned>(c - '0');
        }
        if (length > address->width()) return std::nullopt;
        return IpNetwork(*address, length);
    }

    // The fewest networks that make the addresses from `first` to `last`,
    // in order. Throws std::invalid_argument when they are of two families
    // or `last` comes first.
    static std::vector<IpNetwork> fromRange(const IpAddress& first, const IpAddress& last) {
        if (first.family() != last.family()) throw std::invalid_argument("a range from one family to another");
        if (last < first) throw std::invalid_argument("a range whose last address comes before its first");
        std::vector<IpNetwork> networks;
        detail::forEachBlock(first.bits_, last.bits_, first.width(), [&](detail::Bits128 start, unsigned bits) {
            networks.push_back(IpNetwork(IpAddress(first.family(), start), bits));
        });
        return networks;
    }

    IpFamily family() const { return first_.family(); }
    // The first address, the one written.
    const IpAddress& address() const { return first_; }
    unsigned length() const { return length_; }
    IpAddress last() const {
        return IpAddress(family(),
                         first_.bits_ | (~detail::leadingOnes(length_) & detail::leadingOnes(first_.width())));
    }
    bool contains(const IpAddress& address) const {
        return address.family() == family() && (address.bits_ & detail::leadingOnes(length_)) == first_.bits_;
    }
    bool contains(const IpNetwork& other) const { return other.length_ >= length_ && contains(other.first_); }

    std::string toString() const {
        char text[kLongestText];
        return std::string(text, toChars(text));
    }
    // As toString() writes it, at `out`, which has room for kLongestText
    // characters; how many.
    static constexpr std::size_t kLongestText = IpAddress::kLongestText + 4;
    std::size_t toChars(char* out) const {
        std::size_t at = first_.toChars(out);
        out[at++] = '/';
        return at + detail::writeDecimal(length_, out + at);
    }
    template <class Char, class Traits>
    friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out,
                                                        const IpNetwork& network) {
        return out << network.toString().c_str();
    }

    friend bool operator==(const IpNetwork& a, const IpNetwork& b) {
        return a.first_ == b.first_ && a.length_ == b.length_;
    }
    friend bool operator!=(const IpNetwork& a, const IpNetwork& b) { return !(a == b); }
    friend bool operator<(const IpNetwork& a, const IpNetwork& b) {
        return a.first_ != b.first_ ? a.first_ < b.first_ : a.length_ < b.length_;
    }

private:
    friend class IpMap;
    // Out of line, so that the constructor stays small enough to inline
    // where networks are made a few to a log line.
#if defined(__GNUC__)
    [[noreturn, gnu::noinline, gnu::cold]]
#else
    [[noreturn]]
#endif
    static void
    refuseLength(unsigned length, unsigned width) {
        throw std::invalid_argument("a network of " + std::to_string(length) + " bits in a family of " +
                                    std::to_string(width));
    }
    // For an address whose bits after `length` are zero, as a table's are.
    enum Masked { kMasked };
    IpNetwork(const IpAddress& first, unsigned length, Masked) : first_(first), length_(length) {}

    IpAddress first_;
    unsigned length_ = 0;
};

}  // namespace quorvel

#endif  // C++17 or later
#endif
