// A network list's lines: a network, a bare address or a range, then perhaps
// a label; read as grepcidr reads them, and the networks written back as a
// list writes them. Also the checks that keep a line's bytes from garbling
// the terminal it is printed on.
#ifndef QUORVEL_PREFIX_FILTER_LIST_LINE_H
#define QUORVEL_PREFIX_FILTER_LIST_LINE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <quorvel/ip_address.h>

#include "quoted.h"

namespace netfilter {

using quorvel::IpAddress;
using quorvel::IpNetwork;

// One line of a network list: a network in CIDR form, a bare address or a
// range FIRST-LAST, then perhaps blanks and a label, up to a '#'. `skip` is
// set for a blank line or a comment; otherwise either `networks` holds the
// fewest networks that cover the entry exactly, or `error` says what is
// wrong. `hostBits` says that the network was written with bits set after
// its length (10.1.2.3/8), which the network has cleared.
struct NetworkLine {
    bool skip = false;
    bool hostBits = false;
    std::vector<IpNetwork> networks;
    std::string label;
    std::string error;
};
NetworkLine parseNetworkLine(std::string_view line);
// The longest list line taken; a longer one is an error.
constexpr std::size_t kLongestListLine = (std::size_t{1} << 24) - 1;
// The network of a line that is nothing but an IPv4 network, "a.b.c.d/len"
// or "a.b.c.d", as most lines of a large list are: read at once, as
// parseNetworkLine reads it. False for any other line.
bool parsePlainIPv4(std::string_view line, IpNetwork& network, bool& hostBits);

// The label of a list line: what follows its network and blanks, up to a
// '#' that starts a comment, without blanks at either end.
std::string_view labelIn(std::string_view line);
// The same of what follows a line's network, from the blank after it.
std::string_view labelAfterNetwork(std::string_view rest);

// The longest text of a network, "/128" included.
constexpr std::size_t kNetworkTextMax = IpNetwork::kLongestText;

// The network's text as a list names it: a host is its address alone, any
// other network as IpNetwork::toString() writes it ("10.0.0.0/8"); at `out`, with room for
// kNetworkTextMax characters. How many characters.
std::size_t patternTextInto(const IpNetwork& network, char* out);

// A network and its label, empty for none.
struct LabelledNetwork {
    IpNetwork network;
    std::string label;
};

// A blank between the parts of a line: space, tab, or the CR of a CRLF line end.
bool isBlank(char c);
// True when the line holds a byte that would not print as part of one line:
// a C0 control but the tab, DEL, or a C1 control (in UTF-8, or a byte 0x80
// to 0x9F that no UTF-8 sequence holds); the CR of a CRLF line end excepted.
bool holdsControlCharacter(std::string_view line);
// The first byte at or after `from` that is a control character (a tab
// aside, a carriage return included), or npos: of a C1 control in UTF-8,
// its second byte.
std::size_t firstControlCharacter(std::string_view text, std::size_t from);
// Text from the input for a message: bytes that are not printable come out
// as \xHH, and long text is cut, so that no input can garble the terminal.
using quorvel_cli::quoted;

}  // namespace netfilter

#endif
