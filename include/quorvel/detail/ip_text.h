// Addresses as text: read as prefix-filter reads them (a dotted quad's
// octets in decimal, leading zeros and all; IPv6 in every form with '::' and
// a dotted quad at its end), written as inet_ntop writes them.
#ifndef QUORVEL_DETAIL_IP_TEXT_H
#define QUORVEL_DETAIL_IP_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::detail {

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A dotted quad, the whole of `text`: four octets of one to three decimal
// digits, each at most 255.
inline bool parseDottedQuad(std::string_view text, unsigned char out[4]) {
    std::size_t at = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet != 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (at < text.size() && digits < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        out[octet] = static_cast<unsigned char>(value);
    }
    return at == text.size();
}

// IPv6 text, the whole of `text`: eight groups of one to four hex digits,
// '::' once for one or more groups of zeros, the last two groups perhaps a
// dotted quad.
inline bool parseIPv6(std::string_view text, unsigned char out[16]) {
    std::uint16_t groups[8] = {};
    int count = 0;
    int gapAt = -1;
    std::size_t at = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gapAt = 0;
        at = 2;
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (at < text.size()) {
        if (count == 8) return false;
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 4 && hexDigit(text[at]) >= 0) {
            value = value << 4 | static_cast<unsigned>(hexDigit(text[at]));
            ++at;
        }
        if (at < text.size() && text[at] == '.') {
            unsigned char quad[4];
            if (count > 6 || !parseDottedQuad(text.substr(start), quad)) return false;
            groups[count++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
            groups[count++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
            at = text.size();
            break;
        }
        if (at == start) return false;
        groups[count++] = static_cast<std::uint16_t>(value);
        if (at == text.size()) break;
        if (text[at] != ':') return false;
        ++at;
        if (at < text.size() && text[at] == ':') {
            if (gapAt >= 0) return false;
            gapAt = count;
            ++at;
        } else if (at == text.size()) {
            return false;  // a single ':' at the end
        }
    }
    if (gapAt < 0 ? count != 8 : count > 7) return false;
    std::uint16_t words[8] = {};
    if (gapAt < 0) {
        for (int i = 0; i < 8; ++i) words[i] = groups[i];
    } else {
        for (int i = 0; i < gapAt; ++i) words[i] = groups[i];
        const int after = count - gapAt;
        for (int i = 0; i < after; ++i) words[8 - after + i] = groups[gapAt + i];
    }
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<unsigned char>(words[i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(words[i]);
    }
    return true;
}

inline void appendDottedQuad(std::string& out, const unsigned char quad[4]) {
    for (int i = 0; i < 4; ++i) {
        if (i != 0) out += '.';
        out += std::to_string(quad[i]);
    }
}

// As inet_ntop writes it: lower-case hex, the first longest run of two or
// more zero groups as '::', and a dotted quad after "::" or "::ffff:".
inline std::string formatIPv6(const unsigned char bytes[16]) {
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int bestAt = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        if (j - i > bestLength) {
            bestAt = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    if (bestLength < 2) bestAt = -1;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (bestAt >= 0 && i >= bestAt && i < bestAt + bestLength) {
            if (i == bestAt) out += ':';
            continue;
        }
        if (i != 0) out += ':';
        if (i == 6 && bestAt == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            appendDottedQuad(out, bytes + 12);
            return out;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = words[i] >> shift & 0xF;
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            out += kHex[digit];
        }
    }
    if (bestAt >= 0 && bestAt + bestLength == 8) out += ':';
    return out;
}

}  // namespace quorvel::detail

#endif
