// The reading of address text that prefix-filter's parsers are held to:
// inet_pton's, but for the octets of a dotted quad, which may carry leading
// zeros up to three digits and are then decimal ("010" is 10), as loggers
// write them and grepcidr reads them.
#ifndef QUORVEL_TESTS_SUPPORT_ADDRESS_REFERENCE_H
#define QUORVEL_TESTS_SUPPORT_ADDRESS_REFERENCE_H

#include <arpa/inet.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_test {

// The quad with each octet's leading zeros taken off, where it is four
// parts of one to three digits; the text unchanged otherwise.
inline std::string withoutLeadingZeros(std::string_view quad) {
    std::string out;
    int parts = 0;
    for (std::size_t at = 0; at <= quad.size(); ++parts) {
        const std::size_t dot = std::min(quad.find('.', at), quad.size());
        const std::string_view part = quad.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::string(quad);
        const std::size_t nonZero = part.find_first_not_of('0');
        out += nonZero == std::string_view::npos ? std::string_view("0") : part.substr(nonZero);
        if (dot < quad.size()) out += '.';
        at = dot + 1;
    }
    return parts == 4 ? out : std::string(quad);
}

// The address `text` is, into `bytes` (16 of them for IPv6, 4 for IPv4); its
// family, or 0 for none.
inline int referenceAddress(std::string_view text, unsigned char bytes[16]) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return inet_pton(AF_INET, withoutLeadingZeros(text).c_str(), bytes) == 1 ? 4 : 0;
    }
    std::string six(text.substr(0, colon + 1));
    const std::string_view last = text.substr(colon + 1);
    six += last.find('.') != std::string_view::npos ? withoutLeadingZeros(last) : std::string(last);
    return inet_pton(AF_INET6, six.c_str(), bytes) == 1 ? 6 : 0;
}

// Eight groups of one to four hex digits, in either case, with colons
// between: written in full, or with groups [gap, gap + zeros) as "::".
inline std::string hexGroupsText(std::mt19937& random, bool full) {
    const std::string digits = "0123456789abcdefABCDEF";
    std::vector<std::string> groups(8);
    for (std::string& group : groups) {
        for (std::size_t length = 1 + random() % 4; length > 0; --length) group += digits[random() % digits.size()];
    }
    const std::size_t gap = full ? 8 : random() % 8;
    const std::size_t zeros = gap == 8 ? 0 : 1 + random() % (8 - gap);
    std::string text;
    for (std::size_t group = 0; group < 8; ++group) {
        if (group == gap) {
            text += "::";
            group += zeros - 1;
            continue;
        }
        if (group > 0 && group != gap + zeros) text += ':';
        text += groups[group];
    }
    return text;
}

}  // namespace quorvel_test

#endif
