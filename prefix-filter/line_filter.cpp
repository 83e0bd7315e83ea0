#include "line_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "address_finder.h"

namespace netfilter {

namespace {

// How many addresses a pattern holds, up to 2^128 - 1 for a whole family.
__extension__ typedef unsigned __int128 Count;

Count networkSize(const IpAddress& address, unsigned length) {
    const unsigned hostBits = address.width() - length;
    return hostBits >= 128 ? ~Count{0} : Count{1} << hostBits;
}

Count numberIn(const IpAddress& address) {
    const std::array<unsigned char, 16> bytes = address.bytes();
    Count value = 0;
    for (unsigned i = 0; i < address.width() / 8; ++i) value = value << 8 | bytes[i];
    return value;
}

// The addresses of the pattern of a match as its list line wrote it: a
// range's own size, not that of the network it was cut into.
Count sizeAsWritten(const NetworkSet::Match& match) {
    const std::size_t start = match.line.find_first_not_of(" \t");
    const std::string_view entry = start == std::string_view::npos
                                       ? std::string_view()
                                       : match.line.substr(start, match.line.find_first_of(" \t#\r", start) - start);
    const std::size_t dash = entry.find('-');
    if (dash != std::string_view::npos && entry.find('/') == std::string_view::npos) {
        const std::optional<IpAddress> first = IpAddress::tryParse(entry.substr(0, dash));
        const std::optional<IpAddress> last = IpAddress::tryParse(entry.substr(dash + 1));
        if (first && last) {
            const Count span = numberIn(*last) - numberIn(*first);
            return span == ~Count{0} ? span : span + 1;
        }
    }
    return networkSize(match.network.address(), match.network.length());
}

// True when `text` starts with an IPv6 address of hex groups alone, which
// is then the start's one address, as addressAt would read it: no quad can
// end it, and no "/len" is looked for where lines are asked for addresses
// alone. Read at once where 48 bytes of the line can be read; else false,
// and the line takes the general way.
inline bool ipv6AtStart(std::string_view text, quorvel::IpAddress& address) {
    // A colon within the first five bytes, as the first group's end or a
    // "::": most lines that start with no address are passed by that alone.
    if (text.size() < 48 || (text[0] != ':' && text[1] != ':' && text[2] != ':' && text[3] != ':' && text[4] != ':'))
        return false;
    return quorvel::readIPv6HexGroups48(text.data(), address) != 0;
}

}  // namespace

std::string_view firstField(std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    return line.substr(0, end);
}

std::string_view nthField(std::string_view line, int n) {
    std::size_t at = 0;
    for (int field = 1;; ++field) {
        while (at < line.size() && isBlank(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && !isBlank(line[end])) ++end;
        if (at == end) return {};
        if (field == n) return line.substr(at, end - at);
        at = end;
    }
}

// Asks for the addresses of text from `from` on; returns where the rest of
// the search would go on. The anchored modes look at the start alone.
std::size_t LineFilter::collect(std::string_view text, std::size_t from, bool stopAfterFirst) {
    const FinderOptions finder{options.quick, options.cover != Cover::kAddress};
    const auto ask = [this](const IpNetwork& network, bool sameAddress) {
        asked.push_back(network);
        sameAsBefore.push_back(sameAddress);
    };
    if (options.where == Where::kAnywhere || options.where == Where::kField)
        return addressesFrom(text, from, stopAfterFirst, finder, ask);
    if (from == 0) addressAt(text, 0, finder, ask);
    return text.size();
}

// The rest of a line is searched when what was found does not decide it:
// -o and -v need every address, a plain match only one that matches.
bool LineFilter::needsTheRest(const Span& span, std::size_t textSize) const {
    if (span.resume >= textSize) return false;
    if (options.onlyPatterns || options.invert) return true;
    for (std::size_t i = span.first; i < span.end; ++i) {
        if (matched(i)) return false;
    }
    return true;
}

void LineFilter::lookUp(std::size_t from) {
    if (addressesOnly()) {
        held.resize(asked.size());
        networks.holds(asked.data() + from, asked.size() - from, held.data() + from);
        return;
    }
    found.resize(asked.size());
    networks.find(asked.data() + from, asked.size() - from, options.cover, found.data() + from);
}

bool LineFilter::filter(std::string_view line, std::string& out) {
    const std::size_t before = count;
    filter(&line, 1, out);
    return count > before;
}

// A line looked at from its start, for one address there, most often a
// dotted quad: such a line needs nothing but the quad's number and
// one answer, and takes a path of its own (a log with an address at the
// start of each line: a third of the instructions a line). -o, which prints
// from every address, takes the general one.
bool LineFilter::anchoredQuads() const {
    return (options.where == Where::kStart || options.where == Where::kStrictStart) && !options.onlyPatterns;
}

// True when `text` starts with a dotted quad that no "/len" continues when
// networks are looked for. What else follows it changes nothing: an IPv6
// address never starts with a quad, so the quad is the start's one address.
bool LineFilter::quadAtStart(std::string_view text, std::uint32_t& address) const {
    const FinderOptions finder{options.quick, false};
    const std::size_t length = quadAt(text, 0, finder, address);
    return length != 0 && !(options.cover != Cover::kAddress && length < text.size() && text[length] == '/');
}

// Lines that start with a quad are looked up as numbers, those that start
// with IPv6 of hex groups as IP addresses, the others as networks; all are
// decided in order. An anchored line has at most the addresses at its
// start, so nothing is left for a second round.
void LineFilter::filterAnchored(const std::string_view* lines, std::size_t lineCount, std::string& out) {
    asked.clear();
    sameAsBefore.clear();
    quads.clear();
    sixes.clear();
    spans.resize(lineCount);
    answersAt.resize(lineCount);
    const bool sixesAsAddresses = addressesOnly();
    for (std::size_t i = 0; i < lineCount; ++i) {
        std::uint32_t quad;
        const std::string_view text = lookedAt(lines[i]);
        if (quadAtStart(text, quad)) {
            answersAt[i] = AnswerAt{AnswerAt::kQuad, static_cast<std::uint32_t>(quads.size())};
            quads.push_back(quad);
            continue;
        }
        quorvel::IpAddress six;
        if (sixesAsAddresses && ipv6AtStart(text, six)) {
            answersAt[i] = AnswerAt{AnswerAt::kSix, static_cast<std::uint32_t>(sixes.size())};
            sixes.push_back(six);
            continue;
        }
        answersAt[i] = AnswerAt{AnswerAt::kOther, static_cast<std::uint32_t>(i)};
        Span& span = spans[i];
        span.first = asked.size();
        collect(text, 0, true);
        span.end = span.moreFirst = span.moreEnd = asked.size();
        span.resume = text.size();
    }
    lookUp(0);
    quadsHeld.resize(quads.size());
    networks.holdsIPv4(quads.data(), quads.size(), quadsHeld.data());
    sixesHeld.resize(sixes.size());
    networks.holdsIP(sixes.data(), sixes.size(), sixesHeld.data());
    for (std::size_t i = 0; i < lineCount; ++i) {
        const std::size_t at = answersAt[i].index;
        switch (answersAt[i].kind) {
            case AnswerAt::kQuad:
                decideQuad(lines[i], quads[at], quadsHeld[at] != 0, out);
                break;
            case AnswerAt::kSix:
                decideSix(lines[i], sixes[at], sixesHeld[at] != 0, out);
                break;
            case AnswerAt::kOther:
                decide(lines[i], spans[at], out);
                break;
        }
    }
}

// A line that the one address at its start decides: counted, and emitted
// unless it is to show that address's network, which the caller then
// emits. True for that.
bool LineFilter::selectedWithNetwork(std::string_view line, bool matched, std::string& out) {
    ++lineNumber;
    if (matched == options.invert) return false;
    if (matched && options.showNetwork) return true;
    emit(line, nullptr, nullptr, out);
    return false;
}

void LineFilter::decideQuad(std::string_view line, std::uint32_t address, bool matched, std::string& out) {
    if (selectedWithNetwork(line, matched, out)) emitWithNetworkOf(line, quorvel::IpAddress::v4(address), out);
}

void LineFilter::decideSix(std::string_view line, const quorvel::IpAddress& address, bool matched, std::string& out) {
    if (selectedWithNetwork(line, matched, out)) emitWithNetworkOf(line, address, out);
}

void LineFilter::emitWithNetworkOf(std::string_view line, const quorvel::IpAddress& address, std::string& out) {
    const IpNetwork asked(address, address.width());
    const NetworkSet::Found found;
    emit(line, &asked, &found, out);
}

// The addresses of all the lines are looked up together, their loads in
// flight at once: first those of the first part of each line that holds
// any, then the rest of the lines that those do not decide. Then each line
// is decided from its own, in order.
void LineFilter::filter(const std::string_view* lines, std::size_t lineCount, std::string& out) {
    if (anchoredQuads()) {
        filterAnchored(lines, lineCount, out);
        return;
    }
    asked.clear();
    sameAsBefore.clear();
    spans.resize(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i) {
        Span& span = spans[i];
        span.first = asked.size();
        span.text = lookedAt(lines[i]);
        span.resume = collect(span.text, 0, true);
        span.end = asked.size();
    }
    lookUp(0);
    const std::size_t more = asked.size();
    for (std::size_t i = 0; i < lineCount; ++i) {
        Span& span = spans[i];
        span.moreFirst = asked.size();
        if (needsTheRest(span, span.text.size())) collect(span.text, span.resume, false);
        span.moreEnd = asked.size();
    }
    lookUp(more);
    for (std::size_t i = 0; i < lineCount; ++i) decide(lines[i], spans[i], out);
}

// Calls f(i) for a line's addresses in order, until it returns true.
template <class F>
bool forEachAsked(std::size_t first, std::size_t end, std::size_t moreFirst, std::size_t moreEnd, F f) {
    for (std::size_t i = first; i < end; ++i) {
        if (f(i)) return true;
    }
    for (std::size_t i = moreFirst; i < moreEnd; ++i) {
        if (f(i)) return true;
    }
    return false;
}

void LineFilter::decide(std::string_view line, const Span& span, std::string& out) {
    ++lineNumber;
    const auto each = [&span](auto f) { return forEachAsked(span.first, span.end, span.moreFirst, span.moreEnd, f); };
    if (options.onlyPatterns && !options.invert) {
        count += printPatterns(span, out);
        return;
    }
    const bool anyAddress = span.first != span.end || span.moreFirst != span.moreEnd;
    std::size_t match = 0;
    const bool anyMatched = each([&](std::size_t i) { return matched(match = i); });
    if (!anyAddress || anyMatched == options.invert) return;
    if (!anyMatched) {
        emit(line, nullptr, nullptr, out);
        return;
    }
    const NetworkSet::Found found = foundFor(match);
    emit(line, &asked[match], &found, out);
}

// -o: each matching address gives the list line of the narrowest pattern
// that holds it, as written; an address in two forms ("::ffff:1.2.3.4") is
// one address. How many were printed: what -c counts with -o.
std::size_t LineFilter::printPatterns(const Span& span, std::string& out) {
    std::size_t printed = 0;
    const auto each = [&span](auto f) { return forEachAsked(span.first, span.end, span.moreFirst, span.moreEnd, f); };
    each([&](std::size_t i) {
        if (sameAsBefore[i]) return false;  // taken with the form before it
        std::optional<NetworkSet::Match> match = narrowestPattern(i);
        if (i + 1 < asked.size() && sameAsBefore[i + 1]) {
            std::optional<NetworkSet::Match> other = narrowestPattern(i + 1);
            if (other && (!match || sizeAsWritten(*other) < sizeAsWritten(*match))) match = other;
        }
        if (!match) return false;
        ++printed;
        if (!options.countOnly) printer.pattern(*match, lineNumber, out);
        return false;
    });
    return printed;
}

// Of the networks that hold asked[i], the one whose pattern as written is
// the smallest: the longest network, unless a range was cut into it, whose
// pattern is the whole range. A network's pattern is never smaller than the
// network, so the networks shorter than the best so far need no look.
std::optional<NetworkSet::Match> LineFilter::narrowestPattern(std::size_t i) const {
    if (!matched(i)) return std::nullopt;
    NetworkSet::Match best = networks.describe(asked[i], foundFor(i));
    Count bestSize = sizeAsWritten(best);
    for (unsigned length = best.network.length();
         length > 0 && bestSize > networkSize(best.network.address(), length - 1);) {
        const IpNetwork shorter(asked[i].address(), length - 1);
        std::optional<NetworkSet::Found> wider;
        networks.find(&shorter, 1, Cover::kWhole, &wider);
        if (!wider) break;
        const NetworkSet::Match candidate = networks.describe(shorter, *wider);
        if (sizeAsWritten(candidate) < bestSize) {
            best = candidate;
            bestSize = sizeAsWritten(candidate);
        }
        length = candidate.network.length();
    }
    return best;
}

// A selected line: counted, and printed unless only counted; `asked` and
// `match`, its address and what was found for it, for a line that matched.
void LineFilter::emit(std::string_view line, const IpNetwork* asked, const NetworkSet::Found* match, std::string& out) {
    ++count;
    if (options.countOnly) return;
    if (!match || !options.showNetwork) {
        printer.line(line, lineNumber, out);
        return;
    }
    printer.lineWithNetwork(line, lineNumber, networks.describe(*asked, *match), out);
}

}  // namespace netfilter
