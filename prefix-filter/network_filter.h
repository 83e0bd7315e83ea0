// The parts of prefix-filter that its tests, its fuzz target and the
// benchmark use too: addresses and networks as text, the list of networks
// as a frozen set with a label for each, saved to a file and mapped back,
// and the filter that decides which lines to print.
#ifndef QUORVEL_PREFIX_FILTER_NETWORK_FILTER_H
#define QUORVEL_PREFIX_FILTER_NETWORK_FILTER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <quorvel/frozen.h>
#include <quorvel/parallel.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// The longest list line taken; a longer one is an error.
constexpr std::size_t kLongestListLine = (std::size_t{1} << 24) - 1;
// The network of a line that is nothing but an IPv4 network, "a.b.c.d/len"
// or "a.b.c.d", as most lines of a large list are: read at once, as
// parseNetworkLine reads it. False for any other line.
bool parsePlainIPv4(std::string_view line, Network& network);

// The fewest networks that cover the addresses from `first` to `last`,
// both included and of one family, in order.
std::vector<Network> networksOfRange(const Address& first, const Address& last);

// The label of a list line: what follows its network and blanks, up to a
// '#' that starts a comment, without blanks at either end.
std::string_view labelIn(std::string_view line);

// True when bits after the network's length are set: 10.1.2.3/8.
bool hasHostBits(const Network& network);

// An IPv6 address as inet_ntop writes it, at `out` (room for 45
// characters); how many characters.
std::size_t formatIPv6(const unsigned char bytes[16], char* out);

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

// Where in a line addresses are looked for.
enum class Where {
    kAnywhere,     // every address in the line
    kStart,        // one at the start of the line, after blanks
    kStrictStart,  // one at the very start of the line
    kField,        // every address in field N
};

// What an address or network found in a line must meet to match.
enum class Cover {
    kAddress,  // a list network holds the address
    kWhole,    // a list network covers all of the line's network
    kPart,     // a list network covers some of the line's network
};

// The networks of a list as a frozen map, a network's label its value.
// A key is one bit for the family, 0 for IPv4 and 1 for IPv6, then the
// network's bits: the families never meet, and a /0 is a one-bit key that
// is a prefix of every address of its family. It is built once, or mapped
// from a saved file, and then only read.
class NetworkSet {
public:
    // The longest network that holds an address, its label, and the list
    // line it was given by, as written; empty when that line was the
    // network's own text (formatNetwork's, or a host's address alone), which
    // is not kept.
    struct Match {
        Network network;
        std::string_view label;
        std::string_view line;
    };

    NetworkSet();
    // The networks in any order; a network given more than once is kept
    // once, with its last label.
    explicit NetworkSet(const std::vector<LabelledNetwork>& networks);
    explicit NetworkSet(const std::vector<Network>& networks);

    // The bytes of a saved list: the frozen set, its labels as its values.
    std::string saved() const;
    // True when the bytes begin as a saved list does.
    static bool looksSaved(std::string_view firstBytes);
    // A saved list where it lies: `bytes` must outlive the set and all its
    // copies. Bytes that fail a check throw std::invalid_argument, saying
    // what is wrong.
    // `threads` threads share the check.
    static NetworkSet view(std::string_view bytes, std::shared_ptr<const void> keepAlive = nullptr,
                           unsigned threads = 1);

    std::optional<Match> longestMatch(const Address& address) const;

    // A match as a lookup finds it: the network's ordinal and length, and
    // whether it lies inside what was asked (-D) rather than holding it. What
    // is printed is made from it only when it is printed.
    struct Found {
        std::size_t ordinal;
        std::size_t length;
        bool inside;
    };
    // For each network asked, what `cover` finds: the longest network that
    // holds its address, or that covers all of it, or failing that, for
    // Cover::kPart, the first network inside it. The lookups are done in
    // batches with their loads in flight together.
    void find(const Network* asked, std::size_t count, Cover cover, std::optional<Found>* out) const;
    // The same for IPv4 addresses as numbers, each the longest network that
    // holds it: what a line that starts with a dotted quad asks.
    void findIPv4(const std::uint32_t* addresses, std::size_t count, std::optional<Found>* out) const;
    Match describe(const Network& asked, const Found& found) const;
    std::size_t size() const { return frozen.size(); }

private:
    friend class NetworkList;
    NetworkSet(FrozenQuorvel frozen, std::shared_ptr<const void> keepAlive);

    FrozenQuorvel frozen;                 // the networks, their list lines as values
    std::shared_ptr<const void> storage;  // what `frozen` lies in, when it is a view
};

struct TrieKey;

// A list's networks as they are read, 32 bytes each with the list lines'
// text apart, then built into a NetworkSet: what the program holds while it
// loads a large list.
class NetworkList {
public:
    NetworkList();
    NetworkList(const NetworkList&) = delete;
    NetworkList& operator=(const NetworkList&) = delete;
    ~NetworkList();

    // A network and the list line that gave it, as written: its label is
    // what follows the network there, up to a '#'.
    void add(const Network& network, std::string_view line) { add(&network, 1, line); }
    // The networks of one line, a range's, sharing its text.
    void add(const Network* networks, std::size_t count, std::string_view line);
    // Room for about `networks` more, so that a large list is not copied
    // as it grows: a hint, dropped when memory refuses it.
    void reserve(std::size_t networks);
    // Every network of a set, after those added before.
    void addAll(const NetworkSet& set);
    // Every network of another list, after those added before, as if each
    // had been added here; the other list is empty afterwards.
    void addAll(NetworkList& other);
    std::size_t size() const;
    // The set; a network given more than once keeps its last line. The list
    // is empty afterwards.
    NetworkSet finish();

private:
    struct Entry;
    std::string_view lineOf(const Entry& entry) const;
    void sortEntries();

    std::vector<Entry> entries;
    std::string lineText;
};

// Which lines to print and how.
struct FilterOptions {
    bool invert = false;        // the lines with addresses of which none matches
    bool showNetwork = false;   // append a tab, the longest network and its label to a printed matching line
    bool countOnly = false;     // print nothing but the number of lines that would be printed
    bool onlyPatterns = false;  // print the list line of each matching address instead of the line
    bool lineNumbers = false;   // each printed line starts with its line number and a colon
    Where where = Where::kAnywhere;
    int field = 0;  // for Where::kField, from 1
    Cover cover = Cover::kAddress;
    bool quick = false;  // ignore IPv4 addresses with a dot right before or after
};

// The first field of a line: up to the first blank, tab or carriage return.
std::string_view firstField(std::string_view line);
// Field n, from 1, of the fields that runs of blanks, tabs and carriage
// returns separate; empty when there are fewer.
std::string_view nthField(std::string_view line, int n);

// Decides for each line whether it is printed and appends what is printed to
// `out`: the line, with the network and label before a final carriage return
// when they are shown, and a line end.
class LineFilter {
public:
    LineFilter(const NetworkSet& networks, FilterOptions options) : networks(networks), options(options) {}

    // What starts each printed line of the input that follows: its name and
    // a colon, or nothing. Line numbers start again from 1.
    void startInput(std::string prefix) {
        inputPrefix = std::move(prefix);
        lineNumber = 0;
    }
    // `line` comes without its line end; a carriage return before it is
    // part of the line. True when the line is selected.
    bool filter(std::string_view line, std::string& out);
    // The same for `count` lines in a row, their lookups done together.
    void filter(const std::string_view* lines, std::size_t count, std::string& out);
    std::size_t printed() const { return count; }
    // Lines selected elsewhere, by copies of this filter on other threads.
    void addPrinted(std::size_t lines) { count += lines; }

private:
    // The addresses of a line that the lookups have found or not, in order:
    // those found first, [first, end), then, where they do not decide the
    // line, the rest of the line's, [moreFirst, moreEnd).
    struct Span {
        std::size_t first, end, moreFirst, moreEnd;
        std::size_t resume;  // where the rest of the line's search goes on
    };
    std::string_view lookedAt(std::string_view line) const;
    std::size_t collect(std::string_view text, std::size_t from, bool stopAfterFirst);
    bool needsTheRest(const Span& span, std::size_t textSize) const;
    void lookUp(std::size_t from);
    bool anchoredQuads() const;
    bool quadAtStart(std::string_view text, std::uint32_t& address) const;
    void filterAnchored(const std::string_view* lines, std::size_t lineCount, std::string& out);
    void decide(std::string_view line, const Span& span, std::string& out);
    void decideQuad(std::string_view line, std::uint32_t address, const std::optional<NetworkSet::Found>& match,
                    std::string& out);
    void emit(std::string_view line, const Network* asked, const NetworkSet::Found* match, std::string& out);
    std::size_t printPatterns(const Span& span, std::string& out);
    std::optional<NetworkSet::Match> narrowestPattern(std::size_t i) const;
    void startLine(std::string& out) const;

    const NetworkSet& networks;
    FilterOptions options;
    std::size_t count = 0;
    std::string inputPrefix;
    std::size_t lineNumber = 0;
    // The addresses of a run of lines, what was found for each, and where
    // each line's lie.
    std::vector<Network> asked;
    std::vector<char> sameAsBefore;  // asked[i] is asked[i - 1] in its other form
    std::vector<std::optional<NetworkSet::Found>> found;
    std::vector<Span> spans;
    // For the anchored modes, the lines that start with a quad: their
    // addresses and what was found for each.
    std::vector<std::uint32_t> quads;
    std::vector<std::optional<NetworkSet::Found>> quadsFound;
};

// The dotted quad at `at`, of which 16 bytes can be read: as dottedQuadAt
// below, without a test of the end or a branch on the digits of a part,
// which a log's addresses make impossible to predict. A part reads at most
// four bytes (three digits and the one after), and each part's dot one more,
// so nothing past at[15] is read. Any compiler and machine.
inline std::size_t dottedQuadIn16Portable(const unsigned char* at, Address& address) {
    const unsigned char* const begin = at;
    bool bad = false;
    for (int part = 0; part < 4; ++part) {
        const unsigned d0 = at[0] - 48u, d1 = at[1] - 48u, d2 = at[2] - 48u, d3 = at[3] - 48u;
        const unsigned two = d1 <= 9 ? 1 : 0;  // a second digit
        const unsigned three = two & (d2 <= 9 ? 1 : 0);
        // The value of one, two or three digits, chosen by masks.
        const unsigned value =
            (d0 & (two - 1)) | ((d0 * 10 + d1) & (0u - (two ^ three))) | ((d0 * 100 + d1 * 10 + d2) & (0u - three));
        // Not a digit, four digits, or past 255.
        bad |= (d0 > 9) | ((three != 0) & (d3 <= 9)) | (value > 255);
        address.bytes[part] = static_cast<unsigned char>(value);
        at += 1 + two + three;
        if (part < 3) bad |= *at++ != '.';
    }
    if (bad) return 0;
    address.family = 4;
    return static_cast<std::size_t>(at - begin);
}

#if defined(__SSE2__)
// The same on x86's vectors: the 16 bytes' digits and dots are found at
// once, as bit masks; the three dots and the end of the digits after the
// last fix every part, and what lies between is checked by the masks.
inline std::size_t dottedQuadIn16Sse2(const unsigned char* at, Address& address) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i values = _mm_sub_epi8(text, _mm_set1_epi8('0'));
    const __m128i digitBytes = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
    const auto digits = static_cast<unsigned>(_mm_movemask_epi8(digitBytes));
    const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
    // The first three dots (past the 16 bytes when there are fewer), then
    // where the digits after the third end.
    const unsigned afterFirst = dots & (dots - 1);
    const unsigned afterSecond = afterFirst & (afterFirst - 1);
    const unsigned dot[3] = {static_cast<unsigned>(__builtin_ctz(dots | 1u << 16)),
                             static_cast<unsigned>(__builtin_ctz(afterFirst | 1u << 17)),
                             static_cast<unsigned>(__builtin_ctz(afterSecond | 1u << 18))};
    const unsigned end = dot[2] + 1 + static_cast<unsigned>(__builtin_ctz(~(digits >> (dot[2] + 1))));
    const unsigned start[4] = {0, dot[0] + 1, dot[1] + 1, dot[2] + 1};
    const unsigned stop[4] = {dot[0], dot[1], dot[2], end};
    // The digits' values, and zeros past them for parts that run out.
    unsigned char digit[32] = {};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digit), _mm_and_si128(values, digitBytes));
    const unsigned inQuad = (1u << end) - 1;
    bool bad = ((digits | dots) & inQuad) != inQuad;  // a byte that is neither
    for (int part = 0; part < 4; ++part) {
        const unsigned length = stop[part] - start[part];
        const unsigned first = start[part];
        const unsigned d0 = digit[first], d1 = digit[first + 1], d2 = digit[first + 2];
        const unsigned value = length == 1 ? d0 : length == 2 ? d0 * 10 + d1 : d0 * 100 + d1 * 10 + d2;
        // One to three digits, at most 255.
        bad |= (length - 1 > 2) | (value > 255);
        address.bytes[part] = static_cast<unsigned char>(value);
    }
    if (bad) return 0;
    address.family = 4;
    return end;
}
#endif

inline std::size_t dottedQuadIn16(const unsigned char* at, Address& address) {
#if defined(__SSE2__)
    return dottedQuadIn16Sse2(at, address);
#else
    return dottedQuadIn16Portable(at, address);
#endif
}

// How many characters at the start of `text` make a dotted quad: four
// decimal numbers of 0 to 255 with dots between; 0 when they do not. As
// inet_pton reads one, but that a number may have leading zeros up to three
// digits ("010" is 10, as loggers pad them; never octal, as inet_aton would
// have it). What follows is not looked at, but for a digit, which would make
// the last number longer.
inline std::size_t dottedQuadAt(std::string_view text, Address& address) {
    if (text.size() >= 16) return dottedQuadIn16(reinterpret_cast<const unsigned char*>(text.data()), address);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* at = begin;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at == end || *at != '.') return 0;
            ++at;
        }
        // One to three digits, at most 255.
        if (at == end || static_cast<unsigned char>(*at - '0') > 9) return 0;
        unsigned value = static_cast<unsigned>(*at++ - '0');
        for (int more = 0; more < 2 && at != end && static_cast<unsigned char>(*at - '0') <= 9; ++more)
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
        if (value > 255 || (at != end && static_cast<unsigned char>(*at - '0') <= 9)) return 0;
        address.bytes[part] = static_cast<unsigned char>(value);
    }
    address.family = 4;
    return static_cast<std::size_t>(at - begin);
}

// What each character can be in an address: a table, so that text that holds
// none (most of a log line) costs a load and a test a character.
enum CharacterClass : unsigned char { kNotInAddress = 0, kDecimal = 1, kHexLetter = 2, kDot = 4, kColon = 8 };

struct CharacterClasses {
    unsigned char of[256] = {};
    constexpr CharacterClasses() {
        for (int c = '0'; c <= '9'; ++c) of[c] = kDecimal;
        for (int c = 'a'; c <= 'f'; ++c) of[c] = of[c - 'a' + 'A'] = kHexLetter;
        of[static_cast<int>('.')] = kDot;
        of[static_cast<int>(':')] = kColon;
    }
};
inline constexpr CharacterClasses kCharacterClasses;

inline unsigned characterClass(char c) { return kCharacterClasses.of[static_cast<unsigned char>(c)]; }
inline bool isDigit(char c) { return characterClass(c) == kDecimal; }
inline bool isHexDigit(char c) { return (characterClass(c) & (kDecimal | kHexLetter)) != 0; }
// What an address is written with: hex digits, dots and colons.
inline bool isAddressCharacter(char c) { return characterClass(c) != kNotInAddress; }

// How addresses are found in text.
struct FinderOptions {
    bool quick = false;     // ignore IPv4 addresses with a dot right before or after
    bool networks = false;  // an address may go on as a network: "/len"
};

// The network that an address found at text[0, end) begins: with "/len"
// after it when `networks` is asked for, else the address alone.
inline Network networkAfter(const Address& address, std::string_view text, std::size_t end, bool networks) {
    Network network{address, address.bitCount()};
    if (!networks || end >= text.size() || text[end] != '/') return network;
    std::size_t at = end + 1;
    std::size_t length = 0;
    while (at < text.size() && at - end <= 3 && isDigit(text[at])) length = length * 10 + (text[at++] - '0');
    if (at == end + 1 || (at < text.size() && isDigit(text[at])) || length > address.bitCount()) return network;
    network.length = length;
    return network;
}

// The dotted quad at text[at], if one starts there and no digit follows it.
inline std::size_t quadAt(std::string_view text, std::size_t at, const FinderOptions& options, Address& address) {
    const std::size_t length = dottedQuadAt(text.substr(at), address);
    if (length == 0) return 0;
    const std::size_t end = at + length;
    if (end < text.size() && isDigit(text[end])) return 0;
    if (options.quick && ((at > 0 && text[at - 1] == '.') || (end < text.size() && text[end] == '.'))) return 0;
    return length;
}

// The IPv6 address that the whole run text[at, end) is, "::" alone excepted.
// A run that has no "::" must have seven colons, or six before a dotted
// quad: counted first, so that a time of day ("06:24:41") costs no parse.
inline std::optional<Address> ipv6Run(std::string_view text, std::size_t at, std::size_t end) {
    const std::string_view run = text.substr(at, end - at);
    if (run.size() < 3) return std::nullopt;
    std::size_t colons = 0;
    bool gap = false;
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (run[i] != ':') continue;
        ++colons;
        gap = gap || (i + 1 < run.size() && run[i + 1] == ':');
    }
    if (colons == 0 || (!gap && colons != 7 && colons != 6)) return std::nullopt;
    std::optional<Address> address = parseAddress(run);
    if (address && address->family != 6) return std::nullopt;
    return address;
}

// The IPv6 address of the run text[at, end), where `end` becomes the
// address's end: the whole run, or the run but a ":port" after an address
// that ends in a dotted quad ("::ffff:192.0.2.1:58430", as haproxy writes
// them). After a quad a colon cannot go on with the address, so the port is
// never taken for a part of it.
inline std::optional<Address> ipv6RunOrWithPort(std::string_view text, std::size_t at, std::size_t& end) {
    if (std::optional<Address> whole = ipv6Run(text, at, end)) return whole;
    const std::size_t colon = text.substr(at, end - at).rfind(':');
    if (colon == std::string_view::npos || colon == 0 || end - (at + colon) < 2 || end - (at + colon) > 6) return {};
    for (std::size_t i = at + colon + 1; i < end; ++i) {
        if (!isDigit(text[i])) return std::nullopt;
    }
    const std::size_t addressEnd = at + colon;
    if (!isDigit(text[addressEnd - 1])) return std::nullopt;
    const std::size_t lastColon = text.substr(at, colon).rfind(':');
    if (lastColon == std::string_view::npos ||
        text.substr(at + lastColon, colon - lastColon).find('.') == std::string_view::npos)
        return std::nullopt;
    std::optional<Address> address = ipv6Run(text, at, addressEnd);
    if (address) end = addressEnd;
    return address;
}

// The addresses of the run text[at, end), as forEachAddress below finds them.
// The first '.' or ':' at or after `at`, or the text's size: sixteen bytes
// a step on x86, else eight, by the bytes of each word that equal one of
// them.
inline std::size_t nextDotOrColon(std::string_view text, std::size_t at) {
    const char* bytes = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    // Sixteen bytes a step where x86's vectors are: a compare each.
    const __m128i dots = _mm_set1_epi8('.');
    const __m128i colons = _mm_set1_epi8(':');
    for (; at + 16 <= size; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, dots), _mm_cmpeq_epi8(chunk, colons))));
        if (hits != 0) return at + static_cast<std::size_t>(__builtin_ctz(hits));
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        const std::uint64_t dots = word ^ (kOnes * '.');
        const std::uint64_t colons = word ^ (kOnes * ':');
        // A byte of zero in either, found exactly from the lowest byte up.
        const std::uint64_t hits = ((dots - kOnes) & ~dots & kHighs) | ((colons - kOnes) & ~colons & kHighs);
        if (hits != 0) return at + static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
    }
#endif
    while (at < size && bytes[at] != '.' && bytes[at] != ':') ++at;
    return at;
}

// Calls visit(network, sameAddress) for each address of the run text[at,
// end); `sameAddress` says that a quad is the end of the IPv6 address just
// visited ("::ffff:1.2.3.4"), one address in two forms. `seen` has the
// classes of the run's characters: a run without a colon holds no IPv6
// address, one without a dot no IPv4 address. True when it held one.
template <class Visit>
bool scanRun(std::string_view text, std::size_t at, std::size_t end, unsigned seen, const FinderOptions& options,
             Visit& visit) {
    bool any = false;
    std::size_t ipv6End = SIZE_MAX;
    if ((seen & kColon) != 0) {
        std::size_t addressEnd = end;
        if (const std::optional<Address> address = ipv6RunOrWithPort(text, at, addressEnd)) {
            visit(networkAfter(*address, text, addressEnd, options.networks), false);
            ipv6End = addressEnd;
            any = true;
        }
    }
    if ((seen & kDot) == 0) return any;
    Address quad;
    for (std::size_t i = at; i < end;) {
        if (isDigit(text[i]) && (i == 0 || !isHexDigit(text[i - 1]))) {
            if (const std::size_t length = quadAt(text, i, options, quad)) {
                visit(networkAfter(quad, text, i + length, options.networks), i + length == ipv6End);
                any = true;
                i += length;
                continue;
            }
        }
        ++i;
    }
    return any;
}

// Calls visit(network, sameAddress) for every address in text[from, end of text), in
// order; with `stopAfterFirst`, only for those of the first run that holds
// one. Returns where the search stopped: the end of that run, or the end of
// the text. An address stands between characters that cannot continue it:
// an IPv6 address is a whole run of hex digits, colons and dots that
// inet_pton reads; an IPv4 address is a dotted quad that no digit follows
// and no hex digit comes before (so that "a10.1.2.3", a piece of something
// hex, is none). Inside a run, quads are taken from left to right:
// "1.2.3.4.5.6.7.8" holds two, and the dotted quad that ends an IPv6
// address ("::ffff:1.2.3.4") is an IPv4 address too. A run without a dot or
// a colon, a word like "Dec", is passed over at once.
// Every address holds a dot or a colon, so the search goes from one to the
// next, eight bytes a step, and reads the run around each: most of a line
// is never looked at a character at a time.
template <class Visit>
std::size_t addressesFrom(std::string_view text, std::size_t from, bool stopAfterFirst, const FinderOptions& options,
                          Visit visit) {
    const std::size_t size = text.size();
    for (std::size_t at = from;;) {
        const std::size_t mark = nextDotOrColon(text, at);
        if (mark >= size) return size;
        std::size_t start = mark;
        unsigned seen = 0;
        for (unsigned c; start > at && (c = characterClass(text[start - 1])) != kNotInAddress; --start) seen |= c;
        std::size_t end = mark;
        for (unsigned c; end < size && (c = characterClass(text[end])) != kNotInAddress; ++end) seen |= c;
        if (scanRun(text, start, end, seen, options, visit) && stopAfterFirst) return end;
        at = end;
    }
}

// Calls visit(network, sameAddress) for the address that starts at text[at], if one does:
// the run there as an IPv6 address, with the quad that ends it, or a quad.
template <class Visit>
void addressAt(std::string_view text, std::size_t at, const FinderOptions& options, Visit visit) {
    Address quad;
    // Most often a quad alone: when no address character follows it, the
    // run is the quad and holds no IPv6 address.
    if (const std::size_t length = quadAt(text, at, options, quad)) {
        if (at + length == text.size() || !isAddressCharacter(text[at + length])) {
            visit(networkAfter(quad, text, at + length, options.networks), false);
            return;
        }
    }
    std::size_t end = at;
    while (end < text.size() && isAddressCharacter(text[end])) ++end;
    if (end == at) return;
    if (const std::optional<Address> address = ipv6RunOrWithPort(text, at, end)) {
        visit(networkAfter(*address, text, end, options.networks), false);
        const std::size_t colon = text.substr(at, end - at).rfind(':') + at;
        const std::size_t length = quadAt(text, colon + 1, options, quad);
        if (length != 0 && colon + 1 + length == end) visit(networkAfter(quad, text, end, options.networks), true);
        return;
    }
    if (const std::size_t length = quadAt(text, at, options, quad))
        visit(networkAfter(quad, text, at + length, options.networks), false);
}

}  // namespace netfilter

#endif
