// Fuzz body for prefix-filter's parsing and matching: the input bytes are a
// network list and input lines, as a user could hand them over. The program's
// filter runs on them, and its output must be what a plain check of each
// network gives, line for line; a mismatch aborts with a message.
//
// Layout of the input: one byte of options (-v, -p, -c, -q as bits, then a
// field number for -k in the next two, and in the top two 1 for -a, 2 for
// -x), one byte that gives the length of the network list, the list, and
// then the input lines. Lines end at '\n'; everything else, zeros and CRs included, is
// content.
//  - A network line either fails with a reason or gives a network whose
//    text reads back as the same network: the -p column is parseable.
//  - The list is loaded up to its first bad line, as the program stops there.
//  - Each input line is printed exactly when the plain check says so, with
//    the longest network that holds its address.
//  - The input as a file filtered in small blocks on three threads prints
//    what one thread prints.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "network_filter.h"
#include "parallel_filter.h"
#include "support/address_reference.h"
#include "support/finder_answers.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "prefix-filter fuzz: %s\n", what.c_str());
    std::abort();
}

void require(bool holds, const std::string& what) {
    if (!holds) fail(what);
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The first word of a list line, up to a blank or a '#'.
std::string_view firstWordOf(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' && text[end] != '#') ++end;
    return text.substr(at, end - at);
}

// An address as a number, for the plain check of ranges.
__extension__ typedef unsigned __int128 Number;

Number numberOf(const quorvel::IpAddress& address) {
    const std::array<unsigned char, 16> bytes = address.bytes();
    Number value = 0;
    for (unsigned i = 0; i < address.width() / 8; ++i) value = value << 8 | bytes[i];
    return value;
}

// The networks of a range must tile it exactly, in order, each the largest
// aligned block that fits: then they are the fewest that cover it.
void requireRangeCover(std::string_view entry, const std::vector<quorvel::IpNetwork>& networks) {
    const std::size_t dash = entry.find('-');
    const auto first = quorvel::IpAddress::tryParse(entry.substr(0, dash));
    const auto last = quorvel::IpAddress::tryParse(entry.substr(dash + 1));
    require(first && last && !networks.empty(), "a range that parsed has no ends: " + std::string(entry));
    const std::size_t bits = first->width();
    // The low n bits set; all 128 of them for n = 128, where a shift would not do.
    const auto lowBits = [](std::size_t n) { return n >= 128 ? ~Number{0} : (Number{1} << n) - 1; };
    const auto blockEnd = [&](Number start, std::size_t length) { return start | lowBits(bits - length); };
    Number at = numberOf(*first);
    for (const quorvel::IpNetwork& network : networks) {
        const Number start = numberOf(network.address());
        require(start == at, "a range's networks leave a gap or overlap: " + std::string(entry));
        const Number end = blockEnd(start, network.length());
        require(end <= numberOf(*last), "a range's network runs past its end: " + std::string(entry));
        if (network.length() > 0) {
            const Number parent = start & ~lowBits(bits - network.length() + 1);
            require(parent < numberOf(*first) || blockEnd(parent, network.length() - 1) > numberOf(*last),
                    "a range's network could be larger: " + std::string(entry));
        }
        at = end + 1;
    }
    require(at - 1 == numberOf(*last), "a range's networks stop short of its end: " + std::string(entry));
}

// The list's networks with their labels, up to its first bad line. Each
// network's text must read back as itself.
std::vector<netfilter::LabelledNetwork> loadList(std::string_view list) {
    std::vector<netfilter::LabelledNetwork> networks;
    for (std::string_view text : linesOf(list)) {
        const netfilter::NetworkLine line = netfilter::parseNetworkLine(text);
        quorvel::IpNetwork plain;
        bool hostBits = false;
        if (netfilter::parsePlainIPv4(text, plain, hostBits)) {
            require(line.error.empty() && line.networks.size() == 1 && line.networks[0] == plain &&
                        line.hostBits == hostBits,
                    "the plain reading of a network disagrees with the full one: " + std::string(text));
        }
        if (!line.error.empty()) break;
        const std::string_view entry = firstWordOf(text);
        if (!line.skip && entry.find('-') != std::string_view::npos && entry.find('/') == std::string_view::npos) {
            requireRangeCover(entry, line.networks);
        }
        for (const quorvel::IpNetwork& network : line.networks) {
            const netfilter::NetworkLine again = netfilter::parseNetworkLine(network.toString());
            require(again.error.empty() && again.networks.size() == 1 && again.networks[0] == network,
                    "a network's text does not read back: " + network.toString());
            networks.push_back({network, line.label});
        }
    }
    return networks;
}

// The longest network that holds the address, by trying every network in
// list order: the last of a network given twice, with its label.
std::optional<netfilter::LabelledNetwork> longestHolding(const quorvel::IpAddress& address,
                                                         const std::vector<netfilter::LabelledNetwork>& networks) {
    std::optional<netfilter::LabelledNetwork> longest;
    for (const netfilter::LabelledNetwork& network : networks) {
        if (network.network.contains(address) && (!longest || network.network.length() >= longest->network.length())) {
            longest = network;
        }
    }
    return longest;
}

bool plainDigit(char c) { return c >= '0' && c <= '9'; }
bool plainHex(char c) { return plainDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool plainAddressCharacter(char c) { return plainHex(c) || c == '.' || c == ':'; }

// The end of the IPv4 address that inet_pton reads from text[i] on, within
// the run that ends at `end`, where no digit follows and no hex digit comes
// before; 0 for none.
std::size_t plainQuad(std::string_view text, std::size_t i, std::size_t end, bool quick, quorvel::IpAddress& four) {
    unsigned char bytes[16];
    for (std::size_t j = i + 7; j <= end && j <= i + 15; ++j) {
        const std::string piece(text.substr(i, j - i));
        if ((i > 0 && plainHex(text[i - 1])) || (j < text.size() && plainDigit(text[j]))) continue;
        if (quick && ((i > 0 && text[i - 1] == '.') || (j < text.size() && text[j] == '.'))) continue;
        if (quorvel_test::referenceAddress(piece, bytes) == 4) {
            four = quorvel::IpAddress::v4(bytes);
            return j;
        }
    }
    return 0;
}

// An IPv6 address that ends in a dotted quad, then a colon and anything
// else: after a quad a colon cannot go on with the address.
bool isAddressBeforeAColon(const std::string& run, unsigned char six[16]) {
    const std::size_t dot = run.rfind('.');
    if (dot == std::string::npos) return false;
    const std::size_t colon = run.find(':', dot);
    if (colon == std::string::npos) return false;
    const std::string address = run.substr(0, colon);
    const std::size_t before = address.rfind(':');
    return before != std::string::npos && before < dot && quorvel_test::referenceAddress(address, six) == 6;
}

// The addresses in text, found another way than the filter finds them: for
// every maximal run of address characters, the whole run if inet_pton reads
// it as IPv6, then from left to right every piece of it that inet_pton reads
// as IPv4, where no digit follows and no hex digit comes before.
std::vector<quorvel::IpAddress> plainAddresses(std::string_view text, bool quick) {
    std::vector<quorvel::IpAddress> found;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at;
        while (end < text.size() && plainAddressCharacter(text[end])) ++end;
        if (end == at) {
            ++at;
            continue;
        }
        const std::string run(text.substr(at, end - at));
        unsigned char six[16] = {};
        if (run.size() >= 3 && run.size() < 64 && run.find(':') != std::string::npos &&
            (quorvel_test::referenceAddress(run, six) == 6 || isAddressBeforeAColon(run, six)))
            found.push_back(quorvel::IpAddress::v6(six));
        for (std::size_t i = at; i < end;) {
            quorvel::IpAddress four;
            const std::size_t next = plainQuad(text, i, end, quick, four);
            if (next != 0) found.push_back(four);
            i = next != 0 ? next : i + 1;
        }
        at = end;
    }
    return found;
}

// The addresses at the start of text, found the same way: those of the run
// there when it is an IPv6 address, else a quad that starts it.
std::vector<quorvel::IpAddress> plainAddressesAtStart(std::string_view text, bool quick) {
    std::size_t end = 0;
    while (end < text.size() && plainAddressCharacter(text[end])) ++end;
    std::vector<quorvel::IpAddress> found = plainAddresses(text.substr(0, end), quick);
    if (!found.empty() && !found[0].isV4()) return found;
    quorvel::IpAddress four;
    if (plainQuad(text, 0, end, quick, four) != 0) return {four};
    return {};
}

// What the filter must print for one line.
std::string expectedFor(std::string_view line, const std::vector<netfilter::LabelledNetwork>& networks,
                        const netfilter::FilterOptions& options, std::size_t& printed) {
    std::string_view where = line;
    if (options.where == netfilter::Where::kField) where = netfilter::nthField(line, options.field);
    if (options.where == netfilter::Where::kStart)
        where.remove_prefix(std::min(where.find_first_not_of(" \t"), where.size()));
    const bool anchored = options.where == netfilter::Where::kStart || options.where == netfilter::Where::kStrictStart;
    const std::vector<quorvel::IpAddress> addresses =
        anchored ? plainAddressesAtStart(where, options.quick) : plainAddresses(where, options.quick);
    std::optional<netfilter::LabelledNetwork> longest;
    for (const quorvel::IpAddress& address : addresses) {
        if ((longest = longestHolding(address, networks))) break;
    }
    if (addresses.empty() || longest.has_value() == options.invert) return "";
    ++printed;
    if (options.countOnly) return "";
    std::string text(line);
    if (longest && options.showNetwork) {
        const bool cr = !text.empty() && text.back() == '\r';
        if (cr) text.pop_back();
        text += "\t" + longest->network.toString();
        if (!longest->label.empty()) text += "\t" + longest->label;
        if (cr) text += "\r";
    }
    return text + "\n";
}

// The parser must read exactly what inet_pton reads, as inet_pton reads it.
void requireAgreesWithInetPton(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || text.size() > 100) return;
    const std::string terminated(text);
    unsigned char expected[16] = {};
    const bool six = text.find(':') != std::string_view::npos;
    const bool valid = quorvel_test::referenceAddress(text, expected) != 0;
    const std::optional<quorvel::IpAddress> parsed = quorvel::IpAddress::tryParse(text);
    require(parsed.has_value() == valid, "the parser and inet_pton disagree on '" + terminated + "'");
    require(!valid || std::memcmp(parsed->bytes().data(), expected, six ? 16 : 4) == 0,
            "the parser reads other bytes than inet_pton from '" + terminated + "'");
}

// The byte loops that machines without vectors run find what the vectors
// find, at the start, in the first run and everywhere, from the start and
// from a place inside: the line in a block of its own size, so that the
// sanitizer sees a read past its end.
void requireByteLoopsFindTheSame(std::string_view line, bool quick, std::size_t from) {
    const std::unique_ptr<char[]> exact(new char[line.size() + (line.empty() ? 1 : 0)]);
    if (!line.empty()) std::memcpy(exact.get(), line.data(), line.size());
    const std::string_view text(exact.get(), line.size());
    using quorvel_test::FinderCall;
    for (const FinderCall call : {FinderCall::kEveryAddress, FinderCall::kFirstRun, FinderCall::kAtStart}) {
        for (const std::size_t start : {std::size_t{0}, from % (text.size() + 1)}) {
            for (const bool networks : {false, true}) {
                require(quorvel_test::answersWithVectors(text, start, call, quick, networks) ==
                            quorvel_test::answersWithByteLoops(text, start, call, quick, networks),
                        "the byte loops find other addresses than the vectors in '" + std::string(line) + "'");
            }
        }
    }
}

// The input as a file read in blocks of `blockBytes` on three threads, the
// lines after the blocks read as a stream, as the program reads a large
// file: the same output and count as one thread.
void requireParallelPrintsTheSame(std::string_view input, const netfilter::NetworkSet& set,
                                  const netfilter::FilterOptions& options, const std::string& expected,
                                  std::size_t expectedCount, std::size_t blockBytes) {
    const int fd = memfd_create("prefix-filter-fuzz", MFD_CLOEXEC);
    require(fd >= 0 && write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()),
            "the input could not be written to a file");
    netfilter::LineFilter prototype(set, options);
    std::string printed;
    netfilter::ParallelOptions parallel;
    parallel.threads = 3;
    parallel.blockBytes = blockBytes;
    const netfilter::ParallelResult result =
        netfilter::filterInParallel(fd, 0, prototype, parallel, [&](const netfilter::FilteredBlock& block) {
            printed += block.text;
            return true;
        });
    close(fd);
    require(result.failure == 0 && !result.stopped && result.resumeAt <= input.size(), "the blocks failed");
    require(result.resumeAt == 0 || input[result.resumeAt - 1] == '\n', "the blocks stopped inside a line");
    netfilter::LineFilter rest(set, options);
    const std::vector<std::string_view> lines = linesOf(input.substr(result.resumeAt));
    rest.filter(lines.data(), lines.size(), printed);
    require(printed == expected && result.selected + rest.printed() == expectedCount,
            "threads print otherwise than one thread, blocks of " + std::to_string(blockBytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    netfilter::FilterOptions options;
    options.invert = data[0] & 1;
    options.showNetwork = data[0] & 2;
    options.countOnly = data[0] & 4;
    options.quick = data[0] & 8;
    options.field = data[0] >> 4 & 3;
    // Field N, else the start of the line, after blanks or at its very
    // start, else anywhere.
    const netfilter::Where modes[] = {netfilter::Where::kAnywhere, netfilter::Where::kStart,
                                      netfilter::Where::kStrictStart, netfilter::Where::kAnywhere};
    options.where = options.field > 0 ? netfilter::Where::kField : modes[data[0] >> 6];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string_view list = rest.substr(0, data[1]);
    const std::string_view input = rest.substr(list.size());

    const std::vector<netfilter::LabelledNetwork> networks = loadList(list);
    const netfilter::NetworkSet built(networks);
    // And the same set saved and read back where it lies.
    const std::string saved(built.saved());
    const netfilter::NetworkSet set = netfilter::NetworkSet::view(saved);
    require(set.size() == built.size(), "a saved list lost networks");
    netfilter::LineFilter filter(set, options);
    std::size_t expectedCount = 0;
    std::string all;
    const std::vector<std::string_view> lines = linesOf(input);
    for (std::string_view line : lines) {
        requireAgreesWithInetPton(netfilter::firstField(line));
        requireByteLoopsFindTheSame(line, options.quick, size);
        std::string printed;
        filter.filter(line, printed);
        require(printed == expectedFor(line, networks, options, expectedCount),
                "the filter printed a line that the plain check does not: " + printed);
        all += printed;
    }
    require(filter.printed() == expectedCount, "the filter counted other lines than the plain check");
    // The same lines handed over in one run, their lookups batched.
    netfilter::LineFilter batched(set, options);
    std::string together;
    batched.filter(lines.data(), lines.size(), together);
    require(together == all && batched.printed() == expectedCount, "a run of lines prints otherwise than line by line");
    requireParallelPrintsTheSame(input, set, options, all, expectedCount, 1 + size % 61);
    return 0;
}
