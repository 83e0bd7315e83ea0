// Addresses as text: read as inet_pton reads them, but that a quad's octet
// may be padded with zeros to three digits, by every reader the build has
// (the byte loops, SSE2's masks, SSSE3's shuffles); written as inet_ntop
// writes them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <quorvel/ip_address.h>

#include "support/address_reference.h"

namespace {

// The address parser agrees with inet_pton on every text, but that an
// octet may be padded with zeros to three digits: random texts of the
// characters addresses are made of, and near misses of dotted quads.
TEST(IpText, AgreesWithInetPtonButForZeroPaddedOctets) {
    std::mt19937 random(20261222);
    const std::string alphabet = "0123456789.:abcdefABCDEF%x ";
    const char* seeds[] = {"1.2.3.4",
                           "0.0.0.0",
                           "255.255.255.255",
                           "01.2.3.4",
                           "1.2.3.04",
                           "010.001.000.009",
                           "0001.2.3.4",
                           "::ffff:010.1.2.3",
                           "256.1.1.1",
                           "1.2.3",
                           "1.2.3.4.",
                           ".1.2.3.4",
                           "1..2.3",
                           "::1",
                           "::ffff:1.2.3.4",
                           "2001:db8::",
                           "1:2:3:4:5:6:7:8",
                           "1::",
                           "::",
                           "1:2:3:4:5:6:1.2.3.4",
                           "fe80::1:2",
                           "1:2:3:4:5:6:7::",
                           "::1:2:3:4:5:6:7",
                           "a:b:c:d:e:f:0:1",
                           "0000:0000::ffff",
                           ":1::",
                           "1:::2",
                           "12345::",
                           "1:2:3:4:5:6:7:8:9",
                           "::1.2.3.4",
                           "1::2:3.4.5.6",
                           "ABCD:ef01::9:a"};
    for (int n = 0; n < 400000; ++n) {
        std::string text;
        if (n % 2 == 0) {
            text = seeds[random() % (sizeof seeds / sizeof seeds[0])];
            for (int edits = static_cast<int>(random() % 3); edits > 0 && !text.empty(); --edits) {
                text[random() % text.size()] = alphabet[random() % alphabet.size()];
            }
        } else {
            for (std::size_t length = random() % 20; length > 0; --length) text += alphabet[random() % alphabet.size()];
        }
        unsigned char expected[16] = {};
        const bool six = text.find(':') != std::string::npos;
        const bool valid = quorvel_test::referenceAddress(text, expected) != 0;
        const std::optional<quorvel::IpAddress> parsed = quorvel::IpAddress::tryParse(text);
        ASSERT_EQ(parsed.has_value(), valid) << "'" << text << "'";
        if (valid) {
            ASSERT_EQ(parsed->isV4(), !six) << text;
            ASSERT_EQ(std::memcmp(parsed->bytes().data(), expected, six ? 16 : 4), 0) << text;
        }
    }
}

// IPv6 addresses of hex groups alone, as logs hold them, are read another
// way than short ones: eight groups of one to four digits of either case,
// or some of them given as "::" (at the start, inside, at the end), then
// edits that each break the form (a group too long or empty, a ninth group,
// a second "::", a dotted quad, a byte that is no digit) or keep it, at
// every place.
TEST(IpText, AnIPv6AddressOfHexGroupsIsReadAsInetPtonReadsIt) {
    std::mt19937 random(20261225);
    const std::string edits = "0F:.g/ ";
    for (int n = 0; n < 300000; ++n) {
        // Half written in full, half with a "::".
        std::string text = quorvel_test::hexGroupsText(random, n % 8 < 4);
        switch (n % 4) {
            case 0:
                break;
            case 1:
                text[random() % text.size()] = edits[random() % edits.size()];
                break;
            case 2:
                text.insert(random() % (text.size() + 1), 1, edits[random() % edits.size()]);
                break;
            default:
                text.erase(random() % text.size(), 1);
                break;
        }
        unsigned char expected[16] = {};
        const int family = quorvel_test::referenceAddress(text, expected);
        const std::optional<quorvel::IpAddress> parsed = quorvel::IpAddress::tryParse(text);
        ASSERT_EQ(parsed.has_value(), family != 0) << "'" << text << "'";
        if (parsed) {
            ASSERT_EQ(parsed->isV4() ? 4 : 6, family) << text;
            ASSERT_EQ(std::memcmp(parsed->bytes().data(), expected, family == 6 ? 16 : 4), 0) << text;
        }
#if defined(__SSE2__) && defined(__GNUC__)
        // Groups assembled one at a time, as a processor without SSSE3
        // reads them, and all at once: the same, or refused by both.
        unsigned char single[16] = {}, shuffled[16] = {};
        const bool read = quorvel::detail::hexIPv6Sse2(text, single, false);
        if (read) {
            ASSERT_EQ(std::memcmp(single, expected, 16), 0) << text;
        }
        if (quorvel::detail::hasSsse3()) {
            ASSERT_EQ(quorvel::detail::hexIPv6Sse2(text, shuffled, true), read) << text;
            if (read) {
                ASSERT_EQ(std::memcmp(shuffled, expected, 16), 0) << text;
            }
        }
#endif
    }
}

// The quad at the start of a longer text, as the finder reads one (16
// bytes or more left take another path than the last few of a line): the
// prefix that inet_pton reads and that no digit follows, or none.
TEST(IpText, AQuadBeforeMoreTextIsThePrefixInetPtonReads) {
    std::mt19937 random(20261223);
    const std::string digitsAndDots = "0123456789....";
    const std::string after = "0123456789. :-/ax";
    for (int n = 0; n < 300000; ++n) {
        std::string text;
        for (std::size_t length = 1 + random() % 16; length > 0; --length)
            text += digitsAndDots[random() % digitsAndDots.size()];
        if (n % 3 == 0)
            text = std::to_string(random() % 300) + "." + std::to_string(random() % 300) + "." +
                   std::to_string(random() % 300) + "." + std::to_string(random() % 1100);
        for (std::size_t length = random() % 20; length > 0; --length) text += after[random() % after.size()];
        std::size_t expected = 0;
        unsigned char expectedBytes[16] = {};
        for (std::size_t length = 7; length <= 15 && length <= text.size() && expected == 0; ++length) {
            const bool digitFollows = length < text.size() && text[length] >= '0' && text[length] <= '9';
            if (!digitFollows && quorvel_test::referenceAddress(text.substr(0, length), expectedBytes) == 4)
                expected = length;
        }
        // Blanks after the text change nothing; they let each way of reading
        // 16 bytes be held to the same answer.
        const std::string padded = text + std::string(16, ' ');
        const auto* bytes = reinterpret_cast<const unsigned char*>(padded.data());
        namespace detail = quorvel::detail;
        const std::pair<const char*, std::function<std::size_t(std::uint32_t&)>> readers[] = {
            {"dottedQuadAt", [&](std::uint32_t& a) { return detail::dottedQuadAt(text, a); }},
            {"portable", [&](std::uint32_t& a) { return detail::dottedQuadIn16Portable(bytes, a); }},
#if defined(__SSE2__)
            {"SSE2", [&](std::uint32_t& a) { return detail::dottedQuadIn16Sse2(bytes, a); }},
#endif
#if defined(__SSE2__) && defined(__GNUC__)
            {"SSSE3",
             [&](std::uint32_t& a) {
                 return detail::hasSsse3() ? detail::dottedQuadIn16Ssse3(bytes, a)
                                           : detail::dottedQuadIn16Sse2(bytes, a);
             }},
#endif
        };
        for (const auto& [name, read] : readers) {
            std::uint32_t number = 0;
            ASSERT_EQ(read(number), expected) << name << " '" << text << "'";
            if (expected != 0) {
                ASSERT_EQ(std::memcmp(quorvel::IpAddress::v4(number).bytes().data(), expectedBytes, 4), 0)
                    << name << " " << text;
            }
        }
    }
}

// IPv6 addresses are written as inet_ntop writes them: random groups with
// runs of zeros of every length and place, and the forms with a dotted quad.
TEST(IpText, IPv6IsWrittenAsInetNtopWritesIt) {
    std::mt19937 random(5952);
    for (int n = 0; n < 200000; ++n) {
        unsigned char bytes[16];
        for (int i = 0; i < 8; ++i) {
            const unsigned word = random() % 3 == 0 ? 0 : (random() % 4 == 0 ? random() % 16 : random() & 0xFFFF);
            bytes[2 * i] = static_cast<unsigned char>(word >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(word);
        }
        if (n % 7 == 0) {
            std::memset(bytes, 0, 10);
            bytes[10] = bytes[11] = n % 14 == 0 ? 0xFF : 0;  // mapped and compatible forms
        }
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes, expected, sizeof expected), nullptr);
        ASSERT_EQ(quorvel::IpAddress::v6(bytes).toString(), expected);
    }
}

}  // namespace
