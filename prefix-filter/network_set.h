// The networks of a run as an IP table, read as a list is read, saved to a
// file and read back.
#ifndef QUORVEL_PREFIX_FILTER_NETWORK_SET_H
#define QUORVEL_PREFIX_FILTER_NETWORK_SET_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quorvel/ip.h>

#include "list_line.h"

namespace netfilter {

// What an address or network found in a line must meet to match.
enum class Cover {
    kAddress,  // a list network holds the address
    kWhole,    // a list network covers all of the line's network
    kPart,     // a list network covers some of the line's network
};

// The networks of a list as an IP table, a network's list line its value,
// the two families apart (::ffff:1.2.3.4 is an IPv6 address here, as a list
// writes it). It is built once, or read from a saved file, and then only
// read.
class NetworkSet {
public:
    // The longest network that holds an address, its label, and the list
    // line it was given by, as written; empty when that line was the
    // network's own text (IpNetwork::toString()'s, or a host's address alone), which
    // is not kept, or that text and `rest`, a blank and more: lines of one
    // label after their networks keep the label once.
    struct Match {
        IpNetwork network;
        std::string_view label;
        std::string_view line;
        std::string_view rest;
    };
    // A kept line that begins with this byte, which no list line holds, is
    // the rest after the network's own text.
    static constexpr char kAfterNetworkText = '\x1f';

    NetworkSet();
    // The networks in any order; a network given more than once is kept
    // once, with its last label.
    explicit NetworkSet(const std::vector<LabelledNetwork>& networks);
    explicit NetworkSet(const std::vector<IpNetwork>& networks);

    // The bytes of a saved list: the table, its lines as its values.
    std::string_view saved() const { return networks.bytes(); }
    // True when the bytes begin as a saved list does, of this build's
    // format or another's.
    static bool looksSaved(std::string_view firstBytes);
    // A saved list where it lies: `bytes` must outlive the set and all its
    // copies. Bytes that fail a check throw std::invalid_argument, saying
    // what is wrong; a list of another build's format says so.
    static NetworkSet view(std::string_view bytes, std::shared_ptr<const void> keepAlive = nullptr);
    // The same in two steps, so that a table of records, which is no list
    // of lines, can be told apart and read otherwise: the table, checked
    // by its header and checksum, then the set of a table of strings.
    static quorvel::IpMap viewTable(std::string_view bytes);
    static NetworkSet ofTable(quorvel::IpMap table, std::shared_ptr<const void> keepAlive);
    // The full check of a saved list: its table is made again from its
    // networks and must be the same bytes. Throws std::invalid_argument.
    void verify() const { networks.verify(); }

    std::optional<Match> longestMatch(const IpAddress& address) const;

    // A match as a lookup finds it: its network and list line where the
    // lookup gave them (an address's batch does not: most lines need only to
    // know there is one), and whether it lies inside what was asked (-D)
    // rather than holding it. What is printed is made from it only when it
    // is printed.
    struct Found {
        std::string_view line;
        std::optional<quorvel::IpNetwork> network;
        bool inside = false;
    };
    // For each network asked, what `cover` finds: the longest network that
    // holds its address, or that covers all of it, or failing that, for
    // Cover::kPart, the first network inside it. Addresses are looked up in
    // batches with their loads in flight together.
    void find(const IpNetwork* asked, std::size_t count, Cover cover, std::optional<Found>* out) const;
    // For each address asked, 1 when a network holds it, else 0: what most
    // of a log's lines need, a byte each. An address's Found is then the
    // empty one, its network looked up again if it is printed.
    void holds(const IpNetwork* asked, std::size_t count, std::uint8_t* out) const;
    // The same for IPv4 addresses as numbers: what a line that starts with
    // a dotted quad asks.
    void holdsIPv4(const std::uint32_t* addresses, std::size_t count, std::uint8_t* out) const;
    // And for addresses of either family as the map takes them.
    void holdsIP(const quorvel::IpAddress* addresses, std::size_t count, std::uint8_t* out) const;
    Match describe(const IpNetwork& asked, const Found& found) const;
    // The label of a kept line: what follows its network, or, for a value
    // that is no list line (a table's plain string), the whole value.
    static std::string_view labelOf(std::string_view keptLine);
    std::size_t size() const { return networks.size(); }

private:
    friend class NetworkList;
    NetworkSet(quorvel::IpMap networks, std::shared_ptr<const void> keepAlive);
    static void checkLines(const quorvel::IpMap& networks);

    quorvel::IpMap networks;              // the networks, their list lines as values
    std::shared_ptr<const void> storage;  // what `networks` lies in, when it is a view
};

// A list's networks as they are read, 12 bytes each for IPv4 and 24 for
// IPv6 with the list lines' text apart, then built into a NetworkSet: what
// the program holds while it loads a large list.
class NetworkList {
public:
    NetworkList();
    NetworkList(const NetworkList&) = delete;
    NetworkList& operator=(const NetworkList&) = delete;
    ~NetworkList();

    // A network and the list line that gave it, as written: its label is
    // what follows the network there, up to a '#'.
    void add(const IpNetwork& network, std::string_view line) { add(&network, 1, line); }
    // The networks of one line, a range's, sharing its text.
    void add(const IpNetwork* networks, std::size_t count, std::string_view line);
    // Room for about so many more networks of each family, so that a large
    // list is not copied as it grows: a hint, dropped when memory refuses it.
    void reserve(std::size_t ipv4Networks, std::size_t ipv6Networks);
    // Every network of a set, after those added before.
    void addAll(const NetworkSet& set);
    // Every network of another list, after those added before, as if each
    // had been added here; the other list is empty afterwards.
    void addAll(NetworkList& other);
    std::size_t size() const;
    std::size_t ipv4Count() const;
    // The set of the networks whose label `takes` takes, judged by the line
    // each keeps (a network's own text alone has the empty label); all of
    // them without it.
    void keepOnly(std::function<bool(std::string_view label)> takes) { chooser = std::move(takes); }
    // The set; a network given more than once keeps its last line. The list
    // is empty afterwards.
    NetworkSet finish();

private:
    struct Entry4;
    struct Entry6;
    struct LineRef;
    std::string_view lineOf(std::uint32_t number) const;
    void checkRoom(std::size_t moreEntries, std::size_t moreLines, std::size_t moreText) const;
    void sortEntries();
    template <class Entry>
    void addLastOfEach(std::vector<Entry>& entries, quorvel::IpMap::Builder& builder) const;

    std::vector<Entry4> v4;
    std::vector<Entry6> v6;
    std::vector<LineRef> lines;
    std::string lineText;
    std::function<bool(std::string_view)> chooser;
};

}  // namespace netfilter

#endif
