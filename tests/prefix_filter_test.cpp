// prefix-filter as its users run it: a table of command lines over the
// fixtures in tests/prefix_filter/, each with its standard output, standard
// error and exit status; and its networks against a plain check of each
// network, on random networks and addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <quorvel/detail/ip_format.h>
#include <quorvel/frozen.h>
#include <quorvel/ip.h>

#include "network_filter.h"
#include "support/address_reference.h"
#include "support/finder_answers.h"
#include "support/ip_damage.h"
#include "support/run_program.h"
#include "support/sanitizer.h"

namespace {

const std::string kFixtures = QUORVEL_PREFIX_FILTER_FIXTURES;

using quorvel_test::contentsOf;
using quorvel_test::Outcome;

// Runs prefix-filter in `dir` with these arguments and standard input.
Outcome runProgram(const std::string& dir, const std::vector<std::string>& args, const std::string& input) {
    return quorvel_test::runIn(QUORVEL_PREFIX_FILTER_PROGRAM, dir, args, input);
}

struct CommandCase {
    const char* name;
    // "@/x" is the fixture x; "list.txt" is the case's own `list`, if any.
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::string list = "";
    std::string input = "";
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class Command : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/prefix-filter-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        if (!GetParam().list.empty()) std::ofstream(dir + "/list.txt", std::ios::binary) << GetParam().list;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    Outcome run() {
        std::vector<std::string> args;
        for (const std::string& arg : GetParam().args)
            args.push_back(arg.rfind("@/", 0) == 0 ? kFixtures + arg.substr(1) : arg);
        return runProgram(dir, args, GetParam().input);
    }

    std::string dir;
};

TEST_P(Command, PrintsWhatItMustAndExitsAsGrepDoes) {
    const Outcome result = run();
    // The help's text after the usage is not spelled out here.
    if (GetParam().args == std::vector<std::string>{"--help"}) {
        EXPECT_EQ(result.out.rfind(GetParam().out.substr(0, GetParam().out.find("Try")), 0), 0u) << result.out;
        EXPECT_NE(result.out.find("--field=N"), std::string::npos);
    } else {
        EXPECT_EQ(result.out, GetParam().out);
    }
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.status, GetParam().status);
}

// Lines of log.txt, and of crlf.txt, by what they hold.
const std::string kSubnet = "10.1.2.9 GET /index.html\n";
const std::string kOffice = "10.1.9.9\ttab before the rest\n";
const std::string kTen = "10.200.0.1 x\n";
const std::string kHost = "192.168.1.1 exact host\n";
const std::string kNextDoor = "192.168.1.2 next door\n";
const std::string kElsewhere = "172.16.0.1 elsewhere\n";
const std::string kDeep = "2001:db8:1::5 deep\n";
const std::string kShallow = "2001:db8:ffff::1 shallow\n";
const std::string kMapped = "::ffff:10.1.2.3 mapped\n";
const std::string kNoAddress = "no address here\n";
const std::string kBlankFirst = " 10.1.2.9 a blank first\n";
const std::string kMatching = kSubnet + kOffice + kTen + kHost + kDeep + kShallow + kMapped;
const std::string kNotMatching = kNextDoor + kElsewhere + kNoAddress + kBlankFirst;

// The line with a tab and the network before its line end.
std::string with(const std::string& line, const std::string& network) {
    return line.substr(0, line.size() - 1) + "\t" + network + "\n";
}

const std::string kMatchingWithNetworks = with(kSubnet, "10.1.2.0/24") + with(kOffice, "10.1.0.0/16") +
                                          with(kTen, "10.0.0.0/8") + with(kHost, "192.168.1.1/32") +
                                          with(kDeep, "2001:db8:1::/48") + with(kShallow, "2001:db8::/32") +
                                          with(kMapped, "::ffff:0.0.0.0/96");
const std::string kUsage =
    "Usage: prefix-filter [OPTION...] PATTERN [FILE...]\n"
    "       prefix-filter [OPTION...] -e PATTERN | -f LIST ... [FILE...]\n"
    "Try 'prefix-filter --help' for more information.\n";
// Lines with an address where -x looks (at the very start) of which none
// matches; -v prints no line without one.
const std::string kInverted = kNextDoor + kElsewhere;

const CommandCase commandCases[] = {
    {"NestedNetworks", {"-x", "-s", "-f", "@/nested.txt", "@/log.txt"}, kMatching, "", 0},
    {"LongestNetworkShown", {"-x", "-p", "-s", "-f", "@/nested.txt", "@/log.txt"}, kMatchingWithNetworks, "", 0},
    {"Inverted", {"-x", "-v", "-s", "-f", "@/nested.txt", "@/log.txt"}, kInverted, "", 0},
    {"InvertedShowsNoNetwork", {"-x", "-v", "-p", "-s", "-f", "@/nested.txt", "@/log.txt"}, kInverted, "", 0},
    {"Counted", {"-x", "-c", "-s", "-f", "@/nested.txt", "@/log.txt"}, "7\n", "", 0},
    {"InvertedCounted", {"-x", "-vc", "-s", "-f", "@/nested.txt", "@/log.txt"}, "2\n", "", 0},
    {"CountedWithNetworks", {"-x", "-pc", "-s", "-f", "@/nested.txt", "@/log.txt"}, "7\n", "", 0},
    {"AllOptionsGrouped", {"-x", "-vpc", "-s", "-f", "@/nested.txt", "@/log.txt"}, "2\n", "", 0},
    {"StandardInput", {"-x", "-s", "-f", "@/nested.txt"}, kMatching, "", 0, "", contentsOf(kFixtures + "/log.txt")},
    {"DashIsStandardInput", {"-x", "-s", "-f", "@/nested.txt", "-"}, kHost, "", 0, "", kHost + kNextDoor},
    {"SeveralInputsInOrder",
     {"-x", "-h", "-f", "@/hosts.txt", "@/log.txt", "@/log.txt"},
     kHost + kDeep + kHost + kDeep,
     "",
     0},
    {"SlashZeroHoldsEveryAddressOfItsFamily",
     {"-x", "-p", "-f", "@/everything.txt", "@/log.txt"},
     with(kSubnet, "0.0.0.0/0") + with(kOffice, "0.0.0.0/0") + with(kTen, "0.0.0.0/0") + with(kHost, "0.0.0.0/0") +
         with(kNextDoor, "0.0.0.0/0") + with(kElsewhere, "0.0.0.0/0") + with(kDeep, "::/0") + with(kShallow, "::/0") +
         with(kMapped, "::/0"),
     "",
     0},
    {"EmbeddedIPv4MatchesIPv4Patterns",
     {"-x", "-f", "@/ipv4-only.txt", "@/log.txt"},
     kSubnet + kOffice + kTen + kHost + kNextDoor + kElsewhere + kMapped,
     "",
     0},
    {"HostNetworks",
     {"-x", "-p", "-f", "@/hosts.txt", "@/log.txt"},
     with(kHost, "192.168.1.1/32") + with(kDeep, "2001:db8:1::5/128"),
     "",
     0},
    {"CrLfKeptAfterTheNetwork",
     {"-x", "-p", "-s", "-f", "@/nested.txt", "@/crlf.txt"},
     "10.1.2.9 a\t10.1.2.0/24\r\n2001:db8::7\t2001:db8::/32\r\n",
     "",
     0},
    {"CrLfLinesUnchanged", {"-x", "-v", "-s", "-f", "@/nested.txt", "@/crlf.txt"}, "172.16.0.1 b\r\n", "", 0},
    {"LinesOfAnyLength",
     {"-x", "-f", "@/hosts.txt"},
     "192.168.1.1 " + std::string(3 << 20, 'x') + "\n" + kDeep,
     "",
     0,
     "",
     "192.168.1.1 " + std::string(3 << 20, 'x') + "\n" + kNextDoor + kDeep},
    {"LongNetworkLine",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "",
     "list.txt:1: '" + std::string(60, '1') + "'... is not an IPv4 or IPv6 address\n" +
         "prefix-filter: no patterns to match\n",
     2,
     std::string(2 << 20, '1') + "\n"},
    {"ListLineOverTheLimit",
     {"-x", "-o", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1\n",
     "list.txt:1: the line is longer than 16 MiB\n",
     0,
     "10.0.0.0/8 " + std::string(16 << 20, 'x') + "\n192.168.1.1\n"},
    // A label would be printed by -o and -p: it must not make a line of its
    // own, nor move the terminal.
    {"LabelWithAControlCharacter",
     {"-x", "-p", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\t192.168.1.1/32\n",
     "list.txt:1: a control character in '10.0.0.0/8 a\\x1b[2Jb', which -o and -p would print\n",
     0,
     "10.0.0.0/8 a\x1b[2Jb\n192.168.1.1\n"},
    {"LabelWithAC1Control",
     {"-x", "-o", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1\n",
     "list.txt:1: a control character in '10.0.0.0/8 a\\xc2\\x9b2Jb', which -o and -p would print\n",
     0,
     "10.0.0.0/8 a\xc2\x9b"
     "2Jb\n192.168.1.1\n"},
    {"LabelWithACarriageReturnInside",
     {"-x", "-c", "-f", "list.txt", "@/log.txt"},
     "1\n",
     "list.txt:1: a control character in '10.0.0.0/8 a\\x0dfake line\\x0d', which -o and -p would print\n",
     0,
     "10.0.0.0/8 a\rfake line\r\n192.168.1.1\r\n"},
    {"LastLineWithoutLineEnd", {"-x", "-f", "@/hosts.txt"}, kHost, "", 0, "", "192.168.1.1 exact host"},
    {"NoLineMatches", {"-x", "-f", "@/hosts.txt", "@/crlf.txt"}, "", "", 1},
    {"NoLineCounted", {"-x", "-c", "-f", "@/hosts.txt", "@/crlf.txt"}, "0\n", "", 1},
    {"MissingInputIsReportedAndTheOthersRead",
     {"-x", "-h", "-f", "@/hosts.txt", "missing.txt", "@/log.txt"},
     kHost + kDeep,
     "prefix-filter: missing.txt: No such file or directory\n",
     2},
    {"UnreadableInputIsReportedAndTheOthersRead",
     {"-x", "-h", "-f", "@/hosts.txt", ".", "@/log.txt"},
     kHost + kDeep,
     "prefix-filter: .: Is a directory\n",
     2},
    {"UnreadablePrefixes", {"-x", "-f", ".", "@/log.txt"}, "", "prefix-filter: .: Is a directory\n", 2},
    {"MissingPrefixes",
     {"-x", "-f", "missing.txt", "@/log.txt"},
     "",
     "prefix-filter: missing.txt: No such file or directory\n",
     2},
    {"NoArguments", {}, "", kUsage, 2},
    {"NoPrefixes", {"-v"}, "", kUsage, 2},
    {"UnknownOption", {"-y", "-f", "@/nested.txt"}, "", "prefix-filter: invalid option -- 'y'\n" + kUsage, 2},
    {"MissingArgument", {"-f"}, "", "prefix-filter: option requires an argument -- 'f'\n" + kUsage, 2},
    // A malformed network stops the program before any input is read.
    {"LengthOutOfRange",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "10.1.2.9 GET /index.html\n10.1.9.9\ttab before the rest\n10.200.0.1 x\n::ffff:10.1.2.3 mapped\n",
     "list.txt:2: prefix length 33 is out of range for IPv4 (0 to 32)\n",
     0,
     "10.0.0.0/8\n10.0.0.0/33\n"},
    {"IPv6LengthOutOfRange",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "",
     "list.txt:1: prefix length 129 is out of range for IPv6 (0 to 128)\nprefix-filter: no patterns to match\n",
     2,
     "2001:db8::/129\n"},
    {"HugeLength",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: prefix length 99999999999999999999999 is out of range for IPv4 (0 to 32)\n",
     0,
     "10.0.0.0/99999999999999999999999\n192.168.1.1\n"},
    {"AddressDoesNotParse",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:3: '10.0.0.256' is not an IPv4 or IPv6 address\n",
     0,
     "# ok\n\n10.0.0.256/8\n192.168.1.1\n"},
    {"NotAnAddressAtAll",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: 'example.com' is not an IPv4 or IPv6 address\n",
     0,
     "example.com\n192.168.1.1\n"},
    {"TextAfterTheLength",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: text after the prefix length: 'x'\n",
     0,
     "10.0.0.0/8x\n192.168.1.1\n"},
    {"SecondSlash",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: text after the prefix length: '/9'\n",
     0,
     "10.0.0.0/8/9\n192.168.1.1\n"},
    {"NoLength",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: no prefix length after '/'\n",
     0,
     "10.0.0.0/\n192.168.1.1\n"},
    {"LengthNotANumber",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: prefix length '-8' is not a number\n",
     0,
     "10.0.0.0/-8\n192.168.1.1\n"},
    {"BlankInsideTheNetwork",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: '10.0.0.0 ' is not an IPv4 or IPv6 address\n",
     0,
     "10.0.0.0 /8\n192.168.1.1\n"},
    // Ranges, as the fewest networks that cover them.
    {"RangeOfTwoBlocks",
     {"-x", "-p", "-f", "list.txt", "-"},
     "10.0.0.4 a\t10.0.0.4/30\n10.0.0.8 b\t10.0.0.8/32\n",
     "",
     0,
     "10.0.0.4-10.0.0.8\n",
     "10.0.0.3 x\n10.0.0.4 a\n10.0.0.8 b\n10.0.0.9 y\n"},
    {"RangeOfEverything",
     {"-x", "-p", "-f", "list.txt", "-"},
     "8.8.8.8\t0.0.0.0/0\n",
     "",
     0,
     "0.0.0.0-255.255.255.255\n",
     "8.8.8.8\n"},
    {"IPv6RangeToTheTop",
     {"-x", "-p", "-f", "list.txt", "-"},
     "ffff::1\tffff::/16\n",
     "",
     0,
     "fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n",
     "ffff::1\n::1\n"},
    {"RangeAcrossFamilies",
     {"-x", "-f", "list.txt", "-"},
     "",
     "list.txt:1: the range '10.0.0.1-::1' runs from IPv4 to IPv6\n",
     1,
     "10.0.0.1-::1\n192.168.1.1\n"},
    {"RangeBackwards",
     {"-x", "-f", "list.txt", "-"},
     "",
     "list.txt:2: the range '10.0.0.9-10.0.0.1' runs backwards\n",
     1,
     "10.0.0.0/8\n10.0.0.9-10.0.0.1\n"},
    {"RangeEndNoAddress",
     {"-x", "-f", "list.txt", "-"},
     "",
     "list.txt:1: '10.0.0.x' is not an IPv4 or IPv6 address\n",
     1,
     "10.0.0.1-10.0.0.x\n192.168.1.1\n"},
    // Labels: the rest of the line up to '#', shown after the network.
    {"LabelsShownAfterTheNetwork",
     {"-x", "-p", "-f", "list.txt", "-"},
     "10.1.2.3 a\t10.1.0.0/16\tOffice, 2nd floor\n10.9.9.9 b\t10.0.0.0/8\n2001:db8::1 c\t2001:db8::/32\tDoc\r\n",
     "",
     0,
     "10.0.0.0/8\n10.1.0.0/16   Office, 2nd floor   # comment\n2001:db8::/32\tDoc\n",
     "10.1.2.3 a\n10.9.9.9 b\n2001:db8::1 c\r\n"},
    {"SameNetworkSameLabelTwice",
     {"-x", "-c", "-s", "-f", "list.txt", "-"},
     "1\n",
     "",
     0,
     "10.0.0.0/8 x\n10.1.2.3/8 x\n",
     "10.5.5.5\n"},
    {"SameNetworkTwoLabelsTheLaterWins",
     {"-x", "-p", "-f", "list.txt", "-"},
     "10.5.5.5\t10.0.0.0/8\ty\n",
     "",
     0,
     "10.0.0.0/8 x\n\n10.0.0.0/8 y\n",
     "10.5.5.5\n"},
    // Which part of the line: -k N and -a; ports and zones.
    {"NthField",
     {"-k", "3", "-f", "@/hosts.txt", "-"},
     "a b 192.168.1.1 c\n  a\tb   2001:db8:1::5\n",
     "",
     0,
     "",
     "192.168.1.1 b c\na b 192.168.1.1 c\n  a\tb   2001:db8:1::5\n"},
    {"NthFieldAfterBlanks",
     {"-k2", "-f", "@/hosts.txt", "-"},
     "  a\t2001:db8:1::5\n",
     "",
     0,
     "",
     "  a\t2001:db8:1::5\n"},
    {"FieldNumberMissing",
     {"-k", "0", "-f", "@/hosts.txt"},
     "",
     "prefix-filter: invalid field number '0': a number from 1\n" + kUsage,
     2},
    {"AnywhereInTheLine",
     {"-p", "-s", "-f", "@/nested.txt", "-"},
     "from 172.16.0.1 to 10.1.2.9:443 ok\t10.1.2.0/24\nGET x [2001:db8:1::1]:80\t2001:db8:1::/48\n",
     "",
     0,
     "",
     "from 172.16.0.1 to 10.1.2.9:443 ok\nnothing 1.2.3\nGET x [2001:db8:1::1]:80\nbadc0ffee::1::2\n"},
    {"PortsAndZonesAtTheStart",
     {"-x", "-p", "-s", "-f", "@/nested.txt", "-"},
     "10.1.2.9:8080 a\t10.1.2.0/24\n2001:db8::2%eth0 c\t2001:db8::/32\n10.1.2.9:99999 d\t10.1.2.0/24\n",
     "",
     0,
     "",
     "10.1.2.9:8080 a\n[2001:db8::1]:443 b\n2001:db8::2%eth0 c\n10.1.2.9:99999 d\n[10.1.2.9]:80 e\n"},
    {"TheLastOfTheWhereOptionsHolds",
     {"-k", "2", "-a", "-f", "@/hosts.txt"},
     "192.168.1.1 b\n",
     "",
     0,
     "",
     "x 192.168.1.1\n192.168.1.1 b\n"},
    // grepcidr's command line: patterns as operands and options, where
    // addresses are found, what is printed.
    {"PatternOperandWithCommasAndBlanks",
     {"10.1.0.0/16, 2001:db8::/32 192.168.1.1", "@/log.txt"},
     kSubnet + kOffice + kHost + kDeep + kShallow + kMapped + kBlankFirst,
     "",
     0},
    {"PatternsFromOptionsAndFilesAreOneSet",
     {"-e", "192.168.1.1", "-f", "list.txt", "-e", "172.16.0.0/12", "@/log.txt"},
     kHost + kElsewhere + kDeep + kShallow,
     "",
     0,
     "2001:db8::/32\n"},
    {"ListFromStandardInput", {"-f", "-", "@/log.txt"}, kHost, "", 0, "", "192.168.1.1\n"},
    {"AddressesAnywhere",
     {"10.0.0.0/8,2001:db8::/32"},
     "from 10.2.3.4: 11: Bye\nip:10.1.2.3\naddr=2001:db8::1\n[2001:db8::1]:443\n(10.1.2.3)\n10.1.2.3,\nend 10.1.2.3.\n"
     "1.2.3.4.10.6.7.8\n::ffff:10.1.2.3\npadded 010.001.002.003\nport ::ffff:10.1.2.3:58430\n",
     "",
     0,
     "",
     "from 10.2.3.4: 11: Bye\nip:10.1.2.3\naddr=2001:db8::1\n[2001:db8::1]:443\n(10.1.2.3)\n10.1.2.3,\nend 10.1.2.3.\n"
     "1.2.3.4.10.6.7.8\n::ffff:10.1.2.3\n::\nDec 22 a10.1.2.3 0010.1.2.3 10.1.2.300\npadded 010.001.002.003\n"
     "port ::ffff:10.1.2.3:58430\n"},
    // After a dotted quad a colon cannot go on with an IPv6 address, whatever
    // follows it: ejabberd's "from ::FFFF:a.b.c.d: Invalid".
    {"MappedAddressBeforeAColon",
     {"::ffff:0:0/96"},
     "from ::FFFF:192.0.2.3: Invalid\nhost ::ffff:192.0.2.3:b\nend ::ffff:192.0.2.3::\nport ::ffff:192.0.2.3:1234567\n",
     "",
     0,
     "",
     "from ::FFFF:192.0.2.3: Invalid\nhost ::ffff:192.0.2.3:b\nend ::ffff:192.0.2.3::\nport ::ffff:192.0.2.3:1234567\n"
     "none 1.2.3.4:5::6\nnone ::ffff:192.0.2.:1\n"},
    {"QuickIgnoresDottedNeighbours",
     {"-q", "10.0.0.0/8"},
     "at 10.1.2.3 now\n",
     "",
     0,
     "",
     "at 10.1.2.3 now\nv1.10.1.2.3\n10.1.2.3.4\n"},
    {"AnchorAfterBlanks", {"-a", "10.0.0.0/8"}, "  10.1.2.3 x\n", "", 0, "", "  10.1.2.3 x\nx 10.1.2.3\n"},
    {"StrictAnchor", {"-x", "10.0.0.0/8"}, "10.1.2.3 x\n", "", 0, "", "  10.1.2.3 x\n10.1.2.3 x\n"},
    // A quad that starts a line is its first address whatever follows it;
    // one that does not match leaves the rest of the line to be read.
    {"AQuadFirstWhateverFollowsIt",
     {"-p", "10.0.0.0/8"},
     "10.1.2.3\t10.0.0.0/8\n10.1.2.3.4 dotted on\t10.0.0.0/8\n10.1.2.3:80 port\t10.0.0.0/8\n"
     "10.1.2.3a hex after\t10.0.0.0/8\n10.1.2.3/8 slash\t10.0.0.0/8\n192.0.2.1 then 10.9.9.9\t10.0.0.0/8\n"
     "1.2.3.4.10.1.1.1\t10.0.0.0/8\n",
     "",
     0,
     "",
     "10.1.2.3\n10.1.2.3.4 dotted on\n10.1.2.3:80 port\n10.1.2.3a hex after\n10.1.2.3/8 slash\n"
     "192.0.2.1 then 10.9.9.9\n1.2.3.4.10.1.1.1\n10.1.2 short\n110.1.2.3 outside\n"},
    {"FieldWithPunctuation",
     {"-k", "2", "10.0.0.0/8"},
     "a ip:10.1.2.3: b\n",
     "",
     0,
     "",
     "a ip:10.1.2.3: b\n10.1.2.3 x\n"},
    {"InvertSkipsLinesWithoutAddresses",
     {"-v", "10.0.0.0/8"},
     "11.1.1.1 x\n",
     "",
     0,
     "",
     "10.1.1.1\n11.1.1.1 x\nno address\n"},
    {"CountOverAllFiles", {"-c", "-e", "10.0.0.0/8", "list.txt", "list.txt"}, "4\n", "", 0, "10.1.1.1\n10.2.2.2\n"},
    {"CountInverted", {"-cv", "10.0.0.0/8"}, "1\n", "", 0, "", "10.1.1.1\n11.1.1.1\nnone\n"},
    {"FileNamesForSeveralFiles",
     {"10.0.0.0/8", "list.txt", "-"},
     "list.txt:10.1.1.1\n(standard input):10.3.3.3\n",
     "",
     0,
     "10.1.1.1\n",
     "10.3.3.3\n"},
    {"NoFileNames", {"-h", "10.0.0.0/8", "list.txt", "list.txt"}, "10.1.1.1\n10.1.1.1\n", "", 0, "10.1.1.1\n"},
    {"FileNameForOneFile", {"-H", "-n", "10.0.0.0/8", "list.txt"}, "list.txt:2:10.1.1.1\n", "", 0, "x\n10.1.1.1\n"},
    {"MaxCountPerFile", {"-m", "1", "10.0.0.0/8"}, "10.1.1.1\n", "", 0, "", "10.1.1.1\n10.2.2.2\n"},
    {"OnlyTheListLines",
     {"-o", "-f", "list.txt"},
     "10.0.0.0/8  ten # comment\n  10.1.0.0/16\tsub\n",
     "",
     0,
     "# c\n10.0.0.0/8  ten # comment\n  10.1.0.0/16\tsub\n",
     "x 10.9.9.9 10.1.1.1\n11.1.1.1\n"},
    {"OnlyThePatternAsGiven", {"-o", "10.1.2.3-10.1.2.4"}, "10.1.2.3-10.1.2.4\n", "", 0, "", "at 10.1.2.4\n"},
    {"OnlyTheListLinesOfHosts",
     {"-o", "-f", "list.txt"},
     "10.1.2.3\n10.1.2.4/32\n2001:db8::1\n2001:db8::2/128\n",
     "",
     0,
     "10.1.2.3\n10.1.2.4/32\n2001:db8::1\n2001:db8::2/128\n",
     "10.1.2.3 10.1.2.4 2001:db8::1 2001:db8::2\n"},
    // -o as grepcidr 3 has it: a line a matching address with the narrowest
    // pattern as written, no file names unless -H, and -c counts them.
    {"OnlyPatternsWithoutFileNames",
     {"-o", "1.2.3.0/24", "list.txt", "-"},
     "1.2.3.0/24\n1.2.3.0/24\n",
     "",
     0,
     "a 1.2.3.4\n",
     "b 1.2.3.5\n"},
    {"OnlyPatternsWithFileNamesAsked",
     {"-oH", "1.2.3.0/24", "list.txt", "-"},
     "list.txt:1.2.3.0/24\n(standard input):1.2.3.0/24\n",
     "",
     0,
     "a 1.2.3.4\n",
     "b 1.2.3.5\n"},
    {"OnlyPatternsCountWhatIsPrinted",
     {"-co", "1.2.3.0/24", "-"},
     "2\n",
     "",
     0,
     "",
     "a 1.2.3.4 and 1.2.3.5\nb 9.9.9.9\n"},
    {"OnlyPatternsOfAnAddressInTwoForms",
     {"-o", "-f", "list.txt", "-"},
     "1.2.3.0/24\n::ffff:0:0/96\n",
     "",
     0,
     "1.2.3.0/24\n::ffff:0:0/96\n",
     "x ::ffff:1.2.3.4 y\nz ::ffff:9.9.9.9:443\n"},
    {"OnlyPatternsNarrowestAsWritten",
     {"-o", "-f", "list.txt", "-"},
     "192.0.2.0/24\n192.0.2.117-192.0.5.49\n192.0.3.0/24 third\n",
     "",
     0,
     "192.0.2.0/24\n192.0.2.117-192.0.5.49\n192.0.3.0/24 third\n192.0.2.117-192.0.5.49\n",
     "192.0.2.200 x\n192.0.4.1 y\n192.0.3.1 z\n"},
    {"ZeroPaddedOctetsInAList",
     {"-x", "-f", "list.txt", "-"},
     "10.1.2.3 a\n",
     "",
     0,
     "010.001.0.0/16\n",
     "10.1.2.3 a\n10.2.0.1 b\n"},
    {"CoversAll",
     {"-C", "-f", "list.txt"},
     "10.1.0.0/16 x\n10.2.0.0/16\n10.1.2.3\n",
     "",
     0,
     "10.0.0.0/8\n10.1.0.0/16\n",
     "10.1.0.0/16 x\n10.0.0.0/7\n10.2.0.0/16\n10.1.2.3\n11.0.0.0/8\n"},
    {"CoversPart",
     {"-D", "-p", "10.1.0.0/16"},
     "10.0.0.0/8 x\t10.1.0.0/16\n10.1.2.0/24\t10.1.0.0/16\n",
     "",
     0,
     "",
     "10.0.0.0/8 x\n10.1.2.0/24\n11.0.0.0/8\n"},
    {"HostBitsWarned",
     {"-f", "list.txt", "-"},
     "10.1.1.1\n",
     "list.txt:1: warning: host bits set, taken as 10.0.0.0/8\n",
     0,
     "10.1.2.3/8\n",
     "10.1.1.1\n"},
    {"HostBitsSloppy", {"-s", "10.1.2.3/8"}, "10.1.1.1\n", "", 0, "", "10.1.1.1\n"},
    {"BadPatternIgnored", {"-i", "-f", "list.txt"}, "10.1.1.1\n", "", 0, "bogus\n10.0.0.0/8\n", "10.1.1.1\n"},
    // A bad pattern is named and skipped, as grepcidr skips it; with none left
    // the run stops, so that -v never selects everything.
    {"BadPatternOperand",
     {"bogus"},
     "",
     "prefix-filter: pattern 'bogus': 'bogus' is not an IPv4 or IPv6 address\nprefix-filter: no patterns to match\n",
     2},
    {"BadPatternAmongGoodOnes",
     {"-x", "bogus,192.168.1.1", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "prefix-filter: pattern 'bogus': 'bogus' is not an IPv4 or IPv6 address\n",
     0},
    {"BadPatternOperandIgnored", {"-xi", "bogus,192.168.1.1", "@/log.txt"}, "192.168.1.1 exact host\n", "", 0},
    {"NoPatternLeftIgnored",
     {"-vi", "-f", "list.txt"},
     "",
     "prefix-filter: no patterns to match\n",
     2,
     "bogus\n",
     "10.1.1.1\n"},
    {"EmptyList",
     {"-v", "-f", "list.txt"},
     "",
     "prefix-filter: no patterns to match\n",
     2,
     "# only a comment\n\n",
     "10.1.1.1\n"},
    {"EmptyListSaved", {"--save", "x.idx", "-f", "list.txt"}, "", "prefix-filter: no patterns to match\n", 2, "\n"},
    {"OptionsAfterOperands", {"10.0.0.0/8", "-", "-c"}, "1\n", "", 0, "", "10.1.1.1\n"},
    {"DoubleDashEndsOptions", {"-c", "--", "10.0.0.0/8", "-"}, "1\n", "", 0, "", "10.1.1.1\n"},
    {"LongOptionWithValue",
     {"--max-count=1", "--regexp", "10.0.0.0/8"},
     "10.1.1.1\n",
     "",
     0,
     "",
     "10.1.1.1\n10.1.1.2\n"},
    {"ProgressIsSilentWithoutATerminal", {"--progress", "-c", "10.0.0.0/8"}, "1\n", "", 0, "", "10.1.1.1\n"},
    {"SavingOntoADevice",
     {"--save", "/dev/null", "10.0.0.0/8"},
     "",
     "prefix-filter: /dev/null: not a regular file; a saved list is written only to one\n",
     2},
    // The usual manners.
    {"Help", {"--help"}, kUsage, "", 0},
    {"Version", {"--version"}, "prefix-filter 0.1.0\n", "", 0},
    {"ShortVersion", {"-V"}, "prefix-filter 0.1.0\n", "", 0},
    {"UnknownLongOption",
     {"--frobnicate", "@/hosts.txt"},
     "",
     "prefix-filter: unrecognized option '--frobnicate'\n" + kUsage,
     2},
    {"ControlBytesEscaped",
     {"-x", "-f", "list.txt", "@/log.txt"},
     "192.168.1.1 exact host\n",
     "list.txt:1: '10.0\\x1b[2J\\x00' is not an IPv4 or IPv6 address\n",
     0,
     std::string("10.0\x1b[2J\0/8\n", 12) + "192.168.1.1\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Command, ::testing::ValuesIn(commandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             return std::string(info.param.name);
                         });

// A list saved with --save and given back as PREFIXES: the same lines and
// labels as the text list, and a damaged file refused before any input.
class SavedList : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/prefix-filter-saved-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::ofstream(dir + "/list.txt") << "10.0.0.0/8 Ten\n10.1.0.5-10.1.0.6 pair\n2001:db8::/32\n"
                                         << "192.0.2.0/24\tTen # twice\n198.51.100.7 Ten\n 203.0.113.0/24 Ten\n";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
    const std::string input =
        "10.1.0.5 a\n10.2.0.1 b\n2001:db8::9 c\n192.0.2.7 e\n198.51.100.7 f\n203.0.113.9 g\n172.16.0.1 d\n";
};

TEST_F(SavedList, AnswersAsTheTextListDoes) {
    const Outcome saved = runProgram(dir, {"--save", "list.idx", "-f", "list.txt"}, "");
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out + saved.err, "");
    const Outcome fromText = runProgram(dir, {"-p", "-f", "list.txt"}, input);
    const Outcome fromSaved = runProgram(dir, {"-p", "-f", "list.idx"}, input);
    EXPECT_EQ(fromSaved.out,
              "10.1.0.5 a\t10.1.0.5/32\tpair\n10.2.0.1 b\t10.0.0.0/8\tTen\n2001:db8::9 c\t2001:db8::/32\n"
              "192.0.2.7 e\t192.0.2.0/24\tTen\n198.51.100.7 f\t198.51.100.7/32\tTen\n"
              "203.0.113.9 g\t203.0.113.0/24\tTen\n");
    EXPECT_EQ(fromSaved.out, fromText.out);
    EXPECT_EQ(fromSaved.status, 0);
    // -o prints each pattern's line as written, label and comment and all.
    const Outcome patterns = runProgram(dir, {"-o", "-f", "list.idx"}, input);
    EXPECT_EQ(patterns.out,
              "10.1.0.5-10.1.0.6 pair\n10.0.0.0/8 Ten\n2001:db8::/32\n192.0.2.0/24\tTen # twice\n198.51.100.7 Ten\n"
              " 203.0.113.0/24 Ten\n");
    EXPECT_EQ(patterns.out, runProgram(dir, {"-o", "-f", "list.txt"}, input).out);
    EXPECT_EQ(runProgram(dir, {"-vc", "-f", "list.idx"}, input).out, "1\n");
    // A saved list with other patterns: one set of all their networks.
    const Outcome joined = runProgram(dir, {"-p", "-f", "list.idx", "-e", "172.16.0.0/12"}, input);
    EXPECT_EQ(joined.out, fromText.out + "172.16.0.1 d\t172.16.0.0/12\n");
    EXPECT_EQ(joined.status, 0);
}

// --label takes the networks of some labels: of a table of records, by a
// field of each network's record, which -p then prints as the label; of a
// table of strings, by its values; of a list, by its lines' labels, the
// line a network keeps being its last.
class ChosenByLabel : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/prefix-filter-label-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        using quorvel::RecordValue;
        quorvel::IpMap::Builder records;
        records.add("10.0.0.0/8", RecordValue::fromJson(R"({"country":{"iso_code":"DE"},"n":5,"subs":[{"c":"BY"}]})"))
            .add("192.0.2.0/24", RecordValue::fromJson(R"({"country":{"iso_code":"FR"},"n":6,"subs":[{"c":"IDF"}]})"))
            .add("2001:db8::/32", RecordValue::fromJson(R"({"country":{"iso_code":"DE"},"n":5,"eu":true})"))
            .add("198.51.100.0/24", RecordValue::fromJson(R"({"country":{"iso_code":"US"},"eu":false})"));
        write("records.ipmap", records.finish().bytes());
        quorvel::IpMap::Builder strings;
        strings.add("10.0.0.0/8", "DE").add("192.0.2.0/24", "FR").add("198.51.100.0/24", "Federal States");
        write("strings.ipmap", strings.finish().bytes());
        write("list.txt", "10.0.0.0/8 US\n192.0.2.0/24 FR\n198.51.100.0-198.51.100.255 US\n10.0.0.0/8 DE\n");
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void write(const std::string& name, std::string_view bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }

    std::string dir;
    const std::string input = "a 10.1.2.3\nb 192.0.2.9\nc 2001:db8::1\nd 198.51.100.1\ne 172.16.0.1\n";
};

TEST_F(ChosenByLabel, TakesTheNetworksOfTheLabelsAsked) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{"-p", "--label=country.iso_code=DE,FR", "-f", "records.ipmap"},
         "a 10.1.2.3\t10.0.0.0/8\tDE\nb 192.0.2.9\t192.0.2.0/24\tFR\nc 2001:db8::1\t2001:db8::/32\tDE\n", "", 0},
        {{"-p", "--label=subs.0.c=IDF", "-f", "records.ipmap"}, "b 192.0.2.9\t192.0.2.0/24\tIDF\n", "", 0},
        // Numbers and booleans as JSON writes them; -o prints the line made.
        {{"-o", "--label=n=5", "-f", "records.ipmap"}, "10.0.0.0/8 5\n2001:db8::/32 5\n", "", 0},
        {{"-c", "--label=eu=false", "-f", "records.ipmap"}, "1\n", "", 0},
        // Two --labels take what either takes; a map is never a label.
        {{"-c", "--label=eu=true", "--label=subs.0.c=BY", "--label=country={}", "-f", "records.ipmap"}, "2\n", "", 0},
        // No --label: every network of the table, none labelled.
        {{"-p", "-f", "records.ipmap"},
         "a 10.1.2.3\t10.0.0.0/8\nb 192.0.2.9\t192.0.2.0/24\nc 2001:db8::1\t2001:db8::/32\n"
         "d 198.51.100.1\t198.51.100.0/24\n",
         "", 0},
        {{"--label=DE", "-f", "records.ipmap"},
         "",
         "prefix-filter: records.ipmap: not a usable saved list: a table of records, and --label='DE' names no field: "
         "PATH=VALUE[,VALUE...]\n",
         2},
        {{"--label=country.iso_code=XX", "-f", "records.ipmap"},
         "", "prefix-filter: no network has a label that --label takes\n", 2},
        // A table of strings: its values are the labels, blanks and all.
        {{"-p", "--label=DE,Federal States", "-f", "strings.ipmap"},
         "a 10.1.2.3\t10.0.0.0/8\tDE\nd 198.51.100.1\t198.51.100.0/24\tFederal States\n", "", 0},
        // A list: 10.0.0.0/8's label is DE, its last line's; a field's
        // values are labels too; a pattern of -e has none.
        {{"-p", "--label=US", "-f", "list.txt", "-e", "172.16.0.0/12"}, "d 198.51.100.1\t198.51.100.0/24\tUS\n", "", 0},
        {{"-p", "--label=country.iso_code=DE", "-f", "list.txt"}, "a 10.1.2.3\t10.0.0.0/8\tDE\n", "", 0},
        {{"--label=a#b", "10.0.0.0/8"},
         "",
         "prefix-filter: invalid label 'a#b': a label holds no '#', control character or blanks at its ends\n"
         "Usage: prefix-filter [OPTION...] PATTERN [FILE...]\n"
         "       prefix-filter [OPTION...] -e PATTERN | -f LIST ... [FILE...]\n"
         "Try 'prefix-filter --help' for more information.\n",
         2},
    };
    for (const Case& c : cases) {
        const Outcome result = runProgram(dir, c.args, input);
        EXPECT_EQ(result.out, c.out) << c.args[1];
        EXPECT_EQ(result.err, c.err) << c.args[1];
        EXPECT_EQ(result.status, c.status) << c.args[1];
    }
}

TEST_F(ChosenByLabel, ASavedChoiceAnswersAsTheChoiceDoes) {
    const std::vector<std::string> choice = {"--label=country.iso_code=FR,US", "-f", "records.ipmap"};
    std::vector<std::string> save = {"--save", "chosen.idx"};
    save.insert(save.end(), choice.begin(), choice.end());
    ASSERT_EQ(runProgram(dir, save, "").status, 0);
    std::vector<std::string> direct = {"-p"};
    direct.insert(direct.end(), choice.begin(), choice.end());
    const Outcome fromSaved = runProgram(dir, {"-p", "-f", "chosen.idx"}, input);
    EXPECT_EQ(fromSaved.out, "b 192.0.2.9\t192.0.2.0/24\tFR\nd 198.51.100.1\t198.51.100.0/24\tUS\n");
    EXPECT_EQ(fromSaved.out, runProgram(dir, direct, input).out);
}

// Any IP table is a list of networks, whoever built it; a list saved in an
// earlier build's format (a frozen set of keys, or a table of another
// version) is named as such, with what to do.
TEST(SavedListFormat, AListOfAnotherBuildIsNamedAsSuch) {
    const std::string_view kAgain = "a list saved by another build of the program: save the list again";
    const auto verdictOf = [](const std::string& bytes) {
        try {
            static_cast<void>(netfilter::NetworkSet::view(bytes));
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    quorvel::IpMap::Builder merged(true);  // mapped networks as IPv4, runs merged
    merged.add("10.0.0.0/8", "ten").add("::ffff:192.0.2.0/120", "mapped").add("2001:db8::/32", "six");
    const std::string table(merged.finish().bytes());
    EXPECT_TRUE(netfilter::NetworkSet::looksSaved(table));
    EXPECT_EQ(verdictOf(table), "accepted");
    std::string otherVersion = table;
    otherVersion[8] = static_cast<char>(otherVersion[8] + 1);
    EXPECT_EQ(verdictOf(otherVersion), kAgain);
    // The format before: a frozen set whose keys are a family bit and the
    // network's bits.
    FrozenQuorvel::Builder frozen;
    const unsigned char key[5] = {0x05, 0, 0, 0, 0};
    frozen.add(key, 9, "10.0.0.0/8");
    const std::string before(frozen.finish().bytes());
    EXPECT_TRUE(netfilter::NetworkSet::looksSaved(before));
    EXPECT_EQ(verdictOf(before), kAgain);
    EXPECT_FALSE(netfilter::NetworkSet::looksSaved("10.0.0.0/8\n"));
}

// A saved list's lines are printed by -o and -p as a text list's are: one
// that would print as more than one line, or move the terminal, is refused
// whoever wrote the bytes, among many good ones too.
TEST(SavedListLines, ALineThatWouldPrintAsMoreThanOneIsRefused) {
    const struct {
        std::string line;
        std::string verdict;
    } cases[] = {
        {"10.20.64.0/25 fine\tlabel\r", "accepted"},
        {"10.20.64.0/25 a\nfake line",
         "a control character in '10.20.64.0/25 a\\x0afake line', which -o and -p would print"},
        {"10.20.64.0/25 \x1b[2J", "a control character in '10.20.64.0/25 \\x1b[2J', which -o and -p would print"},
        {"10.20.64.0/25 a\rb", "a control character in '10.20.64.0/25 a\\x0db', which -o and -p would print"},
        // The mark of a rest after the network's text, first, and a CR
        // last are a kept line's own; anywhere else they are refused.
        {"\x1f label", "accepted"},
        {"\x1f label\r", "accepted"},
        {"\x1f\r", "accepted"},
        {"\r", "accepted"},
        {"\x1f\x1f label", "a control character in '\\x1f label', which -o and -p would print"},
        {"label\x1f", "a control character in 'label\\x1f', which -o and -p would print"},
        {"\r\r", "a control character in '\\x0d\\x0d', which -o and -p would print"},
        {"\x7f", "a control character in '\\x7f', which -o and -p would print"},
        // C1 controls: a terminal takes U+009B as CSI, U+0085 as a line end,
        // and a lone 0x9B as CSI too; the same bytes inside other UTF-8
        // characters are text.
        {"label \xc2\x9b"
         "2J",
         "a control character in 'label \\xc2\\x9b2J', which -o and -p would print"},
        {"a\xc2\x85"
         "b",
         "a control character in 'a\\xc2\\x85b', which -o and -p would print"},
        {"label \x9b"
         "2J",
         "a control character in 'label \\x9b2J', which -o and -p would print"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xed\x9f\xbf", "accepted"},
        {"latin-1 caf\xe9 \xa0", "accepted"},
        {"cut \xe2\x82", "a control character in 'cut \\xe2\\x82', which -o and -p would print"},
        {"overlong \xe0\x80\x80", "a control character in 'overlong \\xe0\\x80\\x80', which -o and -p would print"},
        {"surrogate \xed\xa0\x80", "a control character in 'surrogate \\xed\\xa0\\x80', which -o and -p would print"},
    };
    for (const auto& c : cases) {
        for (const bool amongMany : {false, true}) {
            quorvel::IpMap::Builder builder(quorvel::IpMap::Options{false, true});
            builder.add("10.20.64.0/25", c.line);
            for (std::uint32_t i = 0; amongMany && i < 100000; ++i)
                builder.add(quorvel::IpNetwork(quorvel::IpAddress::v4(0x0B000000u + i * 256), 24),
                            "line " + std::to_string(i));
            const std::string saved(builder.finish().bytes());
            std::string verdict = "accepted";
            try {
                static_cast<void>(netfilter::NetworkSet::view(saved));
            } catch (const std::invalid_argument& error) {
                verdict = error.what();
            }
            EXPECT_EQ(verdict, c.verdict) << c.line << (amongMany ? " among many" : "");
        }
    }
}

TEST_F(SavedList, ADamagedFileIsRefusedBeforeAnyInput) {
    ASSERT_EQ(runProgram(dir, {"--save", "list.idx", "-f", "list.txt"}, "").status, 0);
    const std::string bytes = contentsOf(dir + "/list.idx");
    ASSERT_GT(bytes.size(), 100u);
    struct Damage {
        std::string bytes;
        const char* saying;
    };
    std::string flipped = bytes;
    flipped[90] = static_cast<char>(flipped[90] ^ 0x10);
    // The list lines, labels in them, lie in the list: a newline put into a
    // label is refused.
    const std::size_t label = bytes.rfind("-10.1.0.6 pair");
    ASSERT_NE(label, std::string::npos);
    std::string relabelled = bytes;
    relabelled[label + 11] = '\n';
    const Damage damages[] = {
        {bytes.substr(0, bytes.size() - 3), "truncated"},
        {bytes.substr(0, 20), "shorter than its header (20 bytes)"},
        {flipped, "checksum"},
        {relabelled, "checksum"},
        {bytes + "x", "1 byte after its end"},
        {bytes.substr(0, 8) + '\x7f' + bytes.substr(9), "saved by another build of the program: save the list again"},
    };
    for (const Damage& damage : damages) {
        std::ofstream(dir + "/bad.idx", std::ios::binary) << damage.bytes;
        const Outcome result = runProgram(dir, {"-f", "bad.idx"}, input);
        EXPECT_EQ(result.status, 2) << damage.saying;
        EXPECT_EQ(result.out, "") << damage.saying;
        EXPECT_EQ(result.err.rfind("prefix-filter: bad.idx: not a usable saved list: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(damage.saying), std::string::npos) << result.err;
    }
}

// A saved list is opened on its checksum: damage that comes with a right
// checksum passes that, and --verify finds it before any input is read.
TEST_F(SavedList, VerifyFindsDamageThatCameWithARightChecksum) {
    ASSERT_EQ(runProgram(dir, {"--save", "list.idx", "-f", "list.txt"}, "").status, 0);
    const std::string bytes = contentsOf(dir + "/list.idx");
    std::string damaged;
    for (std::size_t at = quorvel::detail::IpHeader::kBytes; at < bytes.size() && damaged.empty(); ++at) {
        std::string candidate = bytes;
        candidate[at] = static_cast<char>(candidate[at] ^ 0x01);
        auto* sum = reinterpret_cast<unsigned char*>(&candidate[quorvel::detail::IpHeader::kChecksumAt]);
        quorvel::detail::store32(sum, 0);
        quorvel::detail::store32(sum, quorvel::detail::ipChecksum(
                                          reinterpret_cast<const unsigned char*>(candidate.data()), candidate.size()));
        try {
            const netfilter::NetworkSet set = netfilter::NetworkSet::view(candidate);
            set.verify();
        } catch (const std::invalid_argument& error) {
            if (std::string_view(error.what()).find("not the one its entries make") != std::string_view::npos)
                damaged = candidate;
        }
    }
    ASSERT_FALSE(damaged.empty());
    std::ofstream(dir + "/damaged.idx", std::ios::binary) << damaged;
    const Outcome unchecked = runProgram(dir, {"-c", "-f", "damaged.idx"}, input);
    EXPECT_NE(unchecked.status, 2) << unchecked.err;
    const Outcome verified = runProgram(dir, {"--verify", "-c", "-f", "damaged.idx"}, input);
    EXPECT_EQ(verified.status, 2);
    EXPECT_EQ(verified.out, "");
    EXPECT_EQ(
        verified.err,
        "prefix-filter: damaged.idx: not a usable saved list: IpMap: the table is not the one its entries make\n");
    const Outcome whole = runProgram(dir, {"--verify", "-c", "-f", "list.idx"}, input);
    EXPECT_EQ(whole.out, runProgram(dir, {"-c", "-f", "list.txt"}, input).out);
    EXPECT_EQ(whole.status, 0);
}

// Saved lists damaged where a walk of their networks reads, the checksum
// made right: --verify refuses them and a merge with other patterns either
// refuses them or goes on, never dies of a signal.
TEST_F(SavedList, AHostileListIsRefusedOrUsedWithoutASignal) {
    // 600 /24s of their own lines: IPv4 in 256 buckets, whose neighbour
    // fields have two bytes. IPv6 /32s of no line: a few bytes a network.
    std::string sixHundred, slashThirtyTwos;
    for (int i = 0; i < 600; ++i)
        sixHundred += "10." + std::to_string(i / 128) + "." + std::to_string(2 * (i % 128)) + ".0/24 line " +
                      std::to_string(i) + "\n";
    for (int i = 0; i < 2500; ++i) slashThirtyTwos += "2001:" + std::to_string(2 * i) + "::/32\n";
    const auto saved = [&](const std::string& list) {
        std::ofstream(dir + "/many.txt") << list;
        EXPECT_EQ(runProgram(dir, {"--save", "many.idx", "-f", "many.txt"}, "").status, 0);
        return contentsOf(dir + "/many.idx");
    };
    const auto withChecksum = [](std::string damaged) {
        quorvel_test::fixChecksum(damaged);
        return damaged;
    };
    std::string neighbour = saved(sixHundred);
    neighbour[94] = neighbour[95] = '\xff';  // the first bucket's neighbour after it
    std::string promising = saved(slashThirtyTwos);
    const std::size_t promised = 33 * promising.size();
    quorvel::detail::store32(reinterpret_cast<unsigned char*>(&promising[quorvel::detail::IpHeader::kEntriesAt]),
                             static_cast<std::uint32_t>(promised));
    const struct {
        const char* name;
        std::string bytes;
        std::string merged;  // what a merge with -e says, "" for nothing
    } cases[] = {
        {"a neighbour past the buckets", withChecksum(neighbour), ""},
        {"more networks than a list could hold", withChecksum(promising),
         "it says it makes " + std::to_string(promised) + " networks, more than a list of its " +
             std::to_string(promising.size()) + " bytes can"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir + "/bad.idx", std::ios::binary) << c.bytes;
        const Outcome verified = runProgram(dir, {"--verify", "-c", "-f", "bad.idx"}, input);
        EXPECT_EQ(verified.status, 2) << c.name;
        EXPECT_EQ(verified.err,
                  "prefix-filter: bad.idx: not a usable saved list: IpMap: the table is not the one its entries make\n")
            << c.name;
        const Outcome merged = runProgram(dir, {"-c", "-f", "bad.idx", "-e", "172.16.0.1"}, input);
        EXPECT_LE(merged.status, 2) << c.name;  // an exit, not a signal
        if (!c.merged.empty()) {
            EXPECT_EQ(merged.status, 2) << c.name;
            EXPECT_EQ(merged.err, "prefix-filter: bad.idx: not a usable saved list: " + c.merged + "\n");
        }
    }
}

TEST_F(SavedList, ABadListIsNotSaved) {
    std::ofstream(dir + "/bad.txt") << "10.0.0.0/8\n10.0.0.0/99\n";
    const Outcome result = runProgram(dir, {"--save", "list.idx", "-f", "bad.txt"}, "");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "bad.txt:2: prefix length 99 is out of range for IPv4 (0 to 32)\n");
    EXPECT_EQ(contentsOf(dir + "/list.idx"), "");
    EXPECT_EQ(runProgram(dir, {"--save", "list.idx"}, "").status, 2);  // no list named
}

// A command run by the shell in the list's folder: pipes, limits.
Outcome runShell(const std::string& dir, const std::string& command) {
    return quorvel_test::runIn("/bin/sh", dir, {"-c", command, QUORVEL_PREFIX_FILTER_PROGRAM}, "");
}

// Where the write of a saved list fails, the error is reported and neither
// the list nor a part of it is left behind.
TEST_F(SavedList, AFailedWriteLeavesNothing) {
    std::ofstream big(dir + "/big.txt");
    for (int i = 0; i < 5000; ++i) big << "10." << i / 250 << "." << i % 250 << ".0/24 network number " << i << "\n";
    big.close();
    const Outcome result = runShell(dir, "ulimit -f 8; exec \"$0\" --save list.idx -f big.txt");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "prefix-filter: list.idx: File too large\n");
    EXPECT_EQ(runShell(dir, "ls").out, "big.txt\nlist.txt\nstderr\nstdin\nstdout\n");
}

// A list that comes through a pipe is read once, from its first byte: a
// text list and a saved one alike.
TEST_F(SavedList, AListThroughAPipe) {
    ASSERT_EQ(runProgram(dir, {"--save", "list.idx", "-f", "list.txt"}, "").status, 0);
    std::ofstream(dir + "/log.txt") << input;
    const std::string expected = runProgram(dir, {"-p", "-f", "list.txt", "log.txt"}, "").out;
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(runShell(dir, "cat list.txt | \"$0\" -p -f /dev/stdin log.txt").out, expected);
    EXPECT_EQ(runShell(dir, "cat list.idx | \"$0\" -p -f - log.txt").out, expected);
}

// Memory runs out on an input of one endless line: the program says so and
// which file it was reading, and exits 2. A list's line is refused once it
// passes the limit and is not held, so that a 300 MB one fits in the same
// memory.
TEST_F(SavedList, OutOfMemoryIsReportedAndAListLineIsNotHeld) {
    if (quorvel_test::kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
    const Outcome result = runShell(dir, "ulimit -v 200000; exec \"$0\" 10.0.0.0/8 /dev/zero");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "prefix-filter: out of memory reading /dev/zero\n");
    const Outcome list =
        runShell(dir, "ulimit -v 200000; head -c 300000000 /dev/zero | \"$0\" -f - log.txt; echo exit $?");
    EXPECT_EQ(list.out, "exit 2\n");
    EXPECT_EQ(list.err, "(standard input):1: the line is longer than 16 MiB\nprefix-filter: no patterns to match\n");
}

// A file filtered on several threads prints what one thread prints, byte
// for byte, with every option that can run so: blocks cut at line ends,
// lines longer than a block, CR LF, a last line without its line end.
TEST(Threads, SeveralThreadsPrintWhatOneThreadPrints) {
    quorvel_test::TemporaryFolder folder;
    std::mt19937 random(25);
    std::string log;
    while (log.size() < (3 << 20)) {
        const unsigned kind = random() % 50;
        const std::string address = "10." + std::to_string(random() % 4) + "." + std::to_string(random() % 256) + "." +
                                    std::to_string(random() % 256);
        if (kind == 0) {
            log += address + " " + std::string(200000 + random() % 300000, 'x') + "\n";  // longer than a block
        } else if (kind < 5) {
            log += "no address on this line\n";
        } else if (kind < 10) {
            log += "from [2001:db8::" + std::to_string(random() % 9) + "]:443 ok\r\n";
        } else if (kind < 25) {
            // Addresses all along: a piece of the line read as a line of its
            // own would print.
            for (int i = 0; i < 8; ++i) log += " " + address + " via 11.0.0." + std::to_string(i);
            log += "\n";
        } else {
            log += address + " - - \"GET /\" 200 " + std::to_string(random() % 9999) + "\n";
        }
    }
    log += "10.1.1.1 the last line, without its line end";
    std::ofstream(folder.path + "/log.txt") << log;
    std::ofstream(folder.path + "/list.txt")
        << "10.0.0.0/16 zero\n10.1.0.0/16\n10.2.128.0/17 half\n2001:db8::4/126 four\n";
    const std::vector<std::vector<std::string>> commands = {{},     {"-v"}, {"-c"}, {"-cv"}, {"-o"},
                                                            {"-p"}, {"-a"}, {"-H"}, {"-D"}};
    for (const std::vector<std::string>& options : commands) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-f", "list.txt", "log.txt", "log.txt"});
        args.insert(args.begin(), "-j1");
        const Outcome one = runProgram(folder.path, args, "");
        args[0] = "-j7";
        const Outcome seven = runProgram(folder.path, args, "");
        args[0] = "--threads=2";
        const Outcome two = runProgram(folder.path, args, "");
        const std::string name = options.empty() ? "no option" : options[0];
        ASSERT_FALSE(one.out.empty() || one.out == "0\n") << name;
        EXPECT_TRUE(seven.out == one.out && two.out == one.out) << name;
        EXPECT_EQ(seven.status, one.status) << name;
        EXPECT_EQ(seven.err, "") << name;
    }
    EXPECT_EQ(runProgram(folder.path, {"-j", "0", "10.0.0.0/8"}, "").err,
              "prefix-filter: invalid thread count '0': a number from 1 to 256\n" + kUsage);
}

// With POSIXLY_CORRECT set, the first operand ends the options, as in grep.
TEST(CommandLine, PosixlyCorrectEndsOptionsAtTheFirstOperand) {
    quorvel_test::TemporaryFolder folder;
    std::ofstream(folder.path + "/log.txt") << "10.1.1.1\n";
    const Outcome mixed = runShell(folder.path, "\"$0\" 10.0.0.0/8 log.txt -c");
    EXPECT_EQ(mixed.out, "1\n");
    const Outcome posix = runShell(folder.path, "POSIXLY_CORRECT=1 exec \"$0\" 10.0.0.0/8 log.txt -c");
    EXPECT_EQ(posix.out, "log.txt:10.1.1.1\n");
    EXPECT_EQ(posix.err, "prefix-filter: -c: No such file or directory\n");
    EXPECT_EQ(posix.status, 2);
}

// With --progress and standard error a terminal, the figures are shown
// there: on a pseudo-terminal made by script(1), where it is installed.
TEST(Progress, ShownOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    quorvel_test::TemporaryFolder folder;
    std::ofstream(folder.path + "/log.txt") << "10.1.1.1\n11.1.1.1\n10.2.2.2\n";
    const Outcome shown = runShell(
        folder.path, "script -qec \"'$0' --progress -c 10.0.0.0/8 log.txt\" /dev/null < /dev/null | tr -d '\\r'");
    EXPECT_NE(shown.out.find("prefix-filter: 0.0 MB read, "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("lines/s, 2 lines selected"), std::string::npos) << shown.out;
}

// With --line-buffered, or stdbuf -oL or -o0 as for any stdio program, each
// line comes out as it is made, before the input ends: as `tail -f log |
// prefix-filter --line-buffered ...` and `... | stdbuf -oL grepcidr ...` need.
TEST(LineBuffered, EachLineComesOutAtOnce) {
    const std::vector<std::vector<const char*>> commands = {
        {QUORVEL_PREFIX_FILTER_PROGRAM, "--line-buffered", "10.0.0.0/8"},
        {"stdbuf", "-oL", QUORVEL_PREFIX_FILTER_PROGRAM, "10.0.0.0/8"},
        {"stdbuf", "-o0", QUORVEL_PREFIX_FILTER_PROGRAM, "10.0.0.0/8"},
    };
    for (std::vector<const char*> command : commands) {
        // stdbuf preloads a library, which AddressSanitizer refuses.
        if (quorvel_test::kAddressSanitizer && std::string(command[0]) == "stdbuf") continue;
        command.push_back(nullptr);
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            execvp(command[0], const_cast<char* const*>(command.data()));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        const std::string line = "10.1.2.3 first\n";
        ASSERT_EQ(write(toChild[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        pollfd ready{fromChild[0], POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 10000), 1) << command[1] << ": no line within 10 s while the input is still open";
        char got[64] = {};
        if (ready.revents & POLLIN) {
            EXPECT_EQ(read(fromChild[0], got, sizeof got - 1), static_cast<ssize_t>(line.size()));
        }
        EXPECT_EQ(std::string(got), line) << command[1];
        close(toChild[1]);
        int status = 0;
        waitpid(child, &status, 0);
        close(fromChild[0]);
        EXPECT_EQ(WEXITSTATUS(status), 0) << command[1];
    }
}

// A line that -o or -p would print is refused for any byte below a blank
// but the tab, and for DEL, at every place in an eight-byte word and in the
// tail after the last whole word; a CR only where it ends the line.
TEST(ListLines, EveryControlByteIsFoundWhereverItLies) {
    for (std::size_t size = 1; size <= 19; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string line(size, 'a');
                line[at] = static_cast<char>(byte);
                const bool crAtTheEnd = byte == '\r' && at + 1 == size;
                // 0x80 to 0x9F alone, in no UTF-8 sequence, are C1 controls.
                const bool control = (byte < 0x20 && byte != '\t') || byte == 0x7f || (byte >= 0x80 && byte < 0xa0);
                const bool expected = control && !crAtTheEnd;
                ASSERT_EQ(netfilter::holdsControlCharacter(line), expected) << size << " " << at << " " << byte;
            }
        }
    }
    EXPECT_FALSE(netfilter::holdsControlCharacter("192.0.2.0/24\tlabel\twith tabs\r"));
}

// Continuation bytes 0x80 to 0x9F are text inside a UTF-8 character and a
// control in U+0080 to U+009F, wherever the character lies against the
// blocks the search reads at once.
TEST(ListLines, C1ControlsAreFoundInUtf8AndTheSameBytesInOtherCharactersAreNot) {
    const struct {
        const char* character;
        bool control;
    } cases[] = {{"\xe2\x82\xac", false}, {"\xf0\x9f\x98\x80", false}, {"\xd0\x9f", false},   {"\xc2\x85", true},
                 {"\xc2\x9b", true},      {"\xe2\x82", true},          {"\xe0\x80\x80", true}};
    for (const auto& c : cases) {
        for (std::size_t size = 1; size <= 40; ++size) {
            for (std::size_t at = 0; at < size; ++at) {
                std::string line(size, 'a');
                line.insert(at, c.character);
                ASSERT_EQ(netfilter::holdsControlCharacter(line), c.control) << netfilter::quoted(line);
            }
        }
    }
}

// Random nested networks of both families, and random addresses of which
// about half lie inside some network: the trie's longest match must be the
// longest network that a plain check of each network finds.
class Differential : public ::testing::TestWithParam<unsigned> {};

quorvel::IpAddress randomAddress(std::mt19937& random, bool v4) {
    unsigned char bytes[16];
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    return v4 ? quorvel::IpAddress::v4(bytes) : quorvel::IpAddress::v6(bytes);
}

// An address that shares the network's leading bits, the rest random.
quorvel::IpAddress inside(const quorvel::IpNetwork& network, std::mt19937& random) {
    std::array<unsigned char, 16> bytes = randomAddress(random, network.address().isV4()).bytes();
    const std::array<unsigned char, 16> first = network.address().bytes();
    for (unsigned i = 0; i < network.length(); ++i) {
        const auto mask = static_cast<unsigned char>(0x80u >> (i % 8));
        bytes[i / 8] = static_cast<unsigned char>((bytes[i / 8] & ~mask) | (first[i / 8] & mask));
    }
    return network.address().isV4() ? quorvel::IpAddress::v4(bytes.data()) : quorvel::IpAddress::v6(bytes.data());
}

TEST_P(Differential, LongestMatchIsTheLongestNetworkThatHoldsTheAddress) {
    std::mt19937 random(GetParam());
    auto pick = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
    };
    std::vector<quorvel::IpNetwork> networks;
    for (int n = 0; n < 3000; ++n) {
        // Most networks nest inside one made before, as in real tables.
        const bool nested = !networks.empty() && pick(0, 2) != 0;
        const quorvel::IpNetwork* outer = nested ? &networks[pick(0, networks.size() - 1)] : nullptr;
        const quorvel::IpAddress address = outer ? inside(*outer, random) : randomAddress(random, pick(0, 1) != 0);
        const std::size_t bits = address.width();
        const std::size_t shortest = outer ? outer->length() : 0;
        const std::size_t length =
            pick(0, 9) == 0 ? pick(shortest, bits) : std::min(bits, shortest + pick(0, bits / 4));
        networks.push_back(quorvel::IpNetwork(address, static_cast<unsigned>(length)));
    }
    const netfilter::NetworkSet set(networks);
    for (int n = 0; n < 4000; ++n) {
        const quorvel::IpAddress address =
            n % 2 ? inside(networks[pick(0, networks.size() - 1)], random) : randomAddress(random, pick(0, 1) != 0);
        unsigned longest = 0;
        bool held = false;
        for (const quorvel::IpNetwork& network : networks) {
            if (!network.contains(address)) continue;
            longest = held ? std::max(longest, network.length()) : network.length();
            held = true;
        }
        const auto match = set.longestMatch(address);
        ASSERT_EQ(match.has_value(), held) << n;
        if (held) {
            ASSERT_EQ(match->network.length(), longest) << n;
            ASSERT_TRUE(match->network.contains(address)) << n;
            // Its text reads back as the same network.
            const netfilter::NetworkLine text = netfilter::parseNetworkLine(match->network.toString());
            ASSERT_EQ(text.error, "") << n;
            ASSERT_EQ(text.networks.size(), 1u) << n;
            ASSERT_EQ(text.networks[0], match->network) << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::Values(1u, 2u, 20261222u));

// Lines of addresses in every form, pieces of them and what stands around
// them in logs, cut at every length: the byte loops that machines without
// vectors run find what the vectors find, in every way the filter asks, and
// no read goes past a line's end (each lies in a block of its own size).
TEST(Finder, TheByteLoopsFindWhatTheVectorsFind) {
    std::mt19937 random(20261225);
    const std::vector<std::string> pieces = {"10.1.2.3",
                                             "192.168.0.1",
                                             "1.2.3.4.5.6.7.8",
                                             "256.1.1.1",
                                             "010.001.000.009",
                                             "1.2.3",
                                             "12345",
                                             "::ffff:1.2.3.4",
                                             "::ffff:192.0.2.1:58430",
                                             "::FFFF:192.0.2.3: ",
                                             "::ffff:1.2.3.4::",
                                             "::ffff:1.2.3.4:b",
                                             "2001:db8::1",
                                             "[2001:db8::1]:443",
                                             "fe80::",
                                             "::",
                                             ":::",
                                             "1::2:3.4.5.6",
                                             "a10.1.2.3",
                                             "06:24:00",
                                             "Dec",
                                             "deadbeef",
                                             "1.2.3.4/24",
                                             "2001:db8::/32",
                                             "10.0.0.0/33",
                                             "/",
                                             ".",
                                             ":",
                                             "-",
                                             " ",
                                             "\t",
                                             "x",
                                             "9",
                                             "ip:",
                                             "from ",
                                             std::string(1, '\0'),
                                             "sshd[13385]:"};
    const std::string hex = "0123456789abcdefABCDEF";
    std::size_t withAddresses = 0;
    const std::size_t lineCount = 1500;
    for (std::size_t n = 0; n < lineCount; ++n) {
        std::string line;
        for (std::size_t parts = 1 + random() % 10; parts > 0; --parts) {
            if (random() % 4 == 0) {
                // A full IPv6 address, as a quarter of a web log's are.
                for (int group = 0; group < 8; ++group) {
                    if (group > 0) line += ':';
                    for (std::size_t digits = 1 + random() % 4; digits > 0; --digits) line += hex[random() % 22];
                }
            } else {
                line += pieces[random() % pieces.size()];
            }
            if (random() % 2 == 0) line += " ";
        }
        bool any = false;
        for (std::size_t cut = 0; cut <= line.size(); ++cut) {
            const std::unique_ptr<char[]> exact(new char[cut + 1]);
            std::memcpy(exact.get(), line.data(), cut);
            const std::string_view text(exact.get(), cut);
            using quorvel_test::FinderCall;
            for (const FinderCall call : {FinderCall::kEveryAddress, FinderCall::kFirstRun, FinderCall::kAtStart}) {
                for (const bool quick : {false, true}) {
                    for (const bool networks : {false, true}) {
                        const std::size_t from = call == FinderCall::kAtStart ? 0 : random() % (cut + 1) / 2;
                        const quorvel_test::FinderAnswers vectors =
                            quorvel_test::answersWithVectors(text, from, call, quick, networks);
                        ASSERT_TRUE(vectors == quorvel_test::answersWithByteLoops(text, from, call, quick, networks))
                            << "'" << text << "' from " << from << " call " << static_cast<int>(call) << " quick "
                            << quick << " networks " << networks;
                        any = any || !vectors.found.empty();
                    }
                }
            }
        }
        withAddresses += any ? 1 : 0;
    }
    // The lines hold addresses to find, not only text that holds none.
    EXPECT_GT(withAddresses, lineCount / 2);
}

// The finder reads a line sixteen bytes a step: an address is found
// wherever it stands against those steps (and the 32 and 64 of wider
// ones), at the very end of the text, right after a NUL byte, and before
// text that cannot go on with it; one that is not listed is not taken.
TEST(Finder, AnAddressIsFoundWhereverItStandsAgainstTheBlocks) {
    const netfilter::NetworkSet set(
        std::vector<quorvel::IpNetwork>{netfilter::parseNetworkLine("10.1.0.0/16").networks.at(0),
                                        netfilter::parseNetworkLine("2001:db8::/32").networks.at(0)});
    struct Case {
        const char* address;
        bool listed;
    };
    const Case kAddresses[] = {{"10.1.2.3", true},        {"10.2.0.1", false},       {"2001:db8::7", true},
                               {"2001:db9::7", false},    {"::ffff:10.1.2.3", true}, {"2001:db8:1:2:3:4:5:6", true},
                               {"255.255.255.255", false}};
    const std::string kBefore[] = {"z", std::string(1, '\0'), " "};
    const std::string kAfter[] = {"", " z", std::string("\0z", 2), "/z", "]"};
    netfilter::FilterOptions anywhere;
    netfilter::FilterOptions atStart;
    atStart.where = netfilter::Where::kStart;
    for (const Case& c : kAddresses) {
        for (std::size_t offset = 0; offset <= 70; ++offset) {
            for (const std::string& before : kBefore) {
                for (const std::string& after : kAfter) {
                    std::string line;
                    for (std::size_t i = 0; i < offset; ++i) line += before;
                    line += c.address;
                    line += after;
                    // In a block of its own size, so that the sanitizer build
                    // sees a read past its end.
                    const std::vector<char> exact(line.begin(), line.end());
                    const std::string_view text(exact.data(), exact.size());
                    std::string printed;
                    netfilter::LineFilter filter(set, anywhere);
                    EXPECT_EQ(filter.filter(text, printed), c.listed) << netfilter::quoted(line);
                    // From the start, after blanks: only blanks may come before.
                    if (before != " ") continue;
                    netfilter::LineFilter fromStart(set, atStart);
                    EXPECT_EQ(fromStart.filter(text, printed), c.listed) << netfilter::quoted(line);
                }
            }
        }
    }
}

// A line that starts with IPv6 of hex groups is read at once where 48 bytes
// of it can be read. Such a line, an access log's, holds no other address,
// so from its start it must be decided and printed as the search of the
// whole line does it: selected, inverted, with its network, counted. The
// texts are addresses in full and with "::", mapped IPv4 among them, and
// runs that are none (a group too long, a colon too many); some lines are
// too short to be read at once.
TEST(AnchoredLines, AnIPv6AddressAtTheStartIsDecidedAsTheWholeLineIs) {
    std::mt19937 random(20261226);
    std::vector<std::string> texts;
    std::vector<quorvel::IpNetwork> listed = {netfilter::parseNetworkLine("10.0.0.0/8").networks.at(0)};
    for (int n = 0; n < 4000; ++n) {
        std::string text = quorvel_test::hexGroupsText(random, n % 2 == 0);
        // Mapped: 10.1.x.y, which 10.0.0.0/8 holds.
        if (n % 7 == 0) text = (n % 14 == 0 ? "::ffff:a01" : "0:0:0:0:0:ffff:a01") + text.substr(text.rfind(':'));
        // Ending in a quad, which is the address in its other form.
        if (n % 17 == 0) {
            text = quorvel_test::hexGroupsText(random, true);
            std::size_t sixGroups = 0;
            for (int colon = 0; colon < 6; ++colon) sixGroups = text.find(':', sixGroups) + 1;
            text = text.substr(0, sixGroups) + "10.1.2." + std::to_string(n % 300);
        }
        // Runs that are perhaps no address: a group of five digits, a ninth
        // group. Not after a quad, which the search of the whole line would
        // find in such a run, and a search from its start not.
        // The address before the edit is listed, so that a run read as
        // the address it is not would be selected.
        const std::optional<quorvel::IpAddress> address = quorvel::IpAddress::tryParse(text);
        const bool quad = text.find('.') != std::string::npos;
        const bool edited = !quad && (n % 11 == 0 || n % 13 == 0);
        if (n % 11 == 0 && !quad) text.insert(text.find(':'), "0");
        if (n % 13 == 0 && !quad) text += ":1";
        texts.push_back(text);
        if (address && !address->isV4() && (n % 3 == 0 || edited))
            listed.push_back(quorvel::IpNetwork(*address, edited ? 128 : 16 + random() % 113));
    }
    const netfilter::NetworkSet set(listed);
    const std::string kRest = " - - [22/Dec/2026:06:24:41 +0000] \"GET /index.html HTTP/1.1\" 200 512";
    // Some lines alone, too short to be read at once; some of about the 48
    // bytes read.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i % 5 == 4) {
            lines.push_back(texts[i]);
        } else {
            lines.push_back((texts[i] + kRest).substr(0, i % 5 == 3 ? 40 + i % 17 : std::string::npos));
        }
    }
    // Each line in a block of its exact size, so that the sanitizer build
    // sees a read past its end.
    const auto printed = [&set](const std::vector<std::string>& of, netfilter::FilterOptions options) {
        netfilter::LineFilter filter(set, options);
        std::string out;
        std::vector<std::unique_ptr<char[]>> blocks;
        std::vector<std::string_view> batch;
        for (std::size_t first = 0; first < of.size(); first += 64) {
            blocks.clear();
            batch.clear();
            for (std::size_t i = first; i < std::min(of.size(), first + 64); ++i) {
                blocks.emplace_back(new char[of[i].size()]);
                std::memcpy(blocks.back().get(), of[i].data(), of[i].size());
                batch.emplace_back(blocks.back().get(), of[i].size());
            }
            filter.filter(batch.data(), batch.size(), out);
        }
        return out + std::to_string(filter.printed());
    };
    std::vector<std::string> afterBlanks;
    for (const std::string& line : lines) afterBlanks.push_back(" \t" + line);
    std::size_t selected = 0;
    for (const bool invert : {false, true}) {
        for (const bool showNetwork : {false, true}) {
            netfilter::FilterOptions anywhere;
            anywhere.invert = invert;
            anywhere.showNetwork = showNetwork;
            netfilter::FilterOptions strict = anywhere;
            strict.where = netfilter::Where::kStrictStart;
            netfilter::FilterOptions start = anywhere;
            start.where = netfilter::Where::kStart;
            const std::string expected = printed(lines, anywhere);
            EXPECT_EQ(printed(lines, strict), expected) << invert << showNetwork;
            EXPECT_EQ(printed(lines, start), expected) << invert << showNetwork;
            EXPECT_EQ(printed(afterBlanks, start), printed(afterBlanks, anywhere)) << invert << showNetwork;
            if (!invert) selected = std::count(expected.begin(), expected.end(), '\n');
        }
    }
    // Both kinds of line are there: selected, and not.
    EXPECT_GT(selected, texts.size() / 10);
    EXPECT_LT(selected, texts.size() / 2);
}

// A list sorts its networks before it builds them: IPv4 ones by their bits
// and length, IPv6 ones apart, some of them alike in their first 64 bits.
// Each network comes out once, with the line added for it last, whatever
// the order it was given in.
TEST(NetworkList, EachNetworkKeepsTheLineAddedLast) {
    std::mt19937 random(20261223);
    std::vector<quorvel::IpNetwork> pool;
    for (int n = 0; n < 3000; ++n) {
        std::array<unsigned char, 16> bytes = randomAddress(random, true).bytes();
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        const bool v4 = n % 4 != 0;
        const unsigned bits = v4 ? 32 : 128;
        // Few lengths and few leading bytes, so that networks nest and meet.
        const auto length = static_cast<unsigned>(std::uniform_int_distribution<unsigned>(0, bits)(random) %
                                                  (n % 3 == 0 ? 9 : bits + 1));
        bytes[0] = static_cast<unsigned char>(bytes[0] % 4);
        pool.push_back(quorvel::IpNetwork(
            v4 ? quorvel::IpAddress::v4(bytes.data()) : quorvel::IpAddress::v6(bytes.data()), length));
    }
    // IPv6 networks past /57 under one /64: keys that share their first 64
    // bits.
    for (int n = 0; n < 200; ++n) {
        std::array<unsigned char, 16> bytes = randomAddress(random, false).bytes();
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(0x20 + i);
        pool.push_back(quorvel::IpNetwork(quorvel::IpAddress::v6(bytes.data()), 58 + random() % 71));
    }
    std::map<std::string, std::string> lastLine;  // a network's text to its last line
    netfilter::NetworkList list;
    for (int n = 0; n < 12000; ++n) {
        const quorvel::IpNetwork& network = pool[random() % pool.size()];
        const std::string line = network.toString() + " line" + std::to_string(n);
        list.add(network, line);
        lastLine[network.toString()] = line;
    }
    // The saved table's networks, in order, each with its value: the
    // network must be the one its line names.
    const std::string saved(list.finish().saved());
    const quorvel::IpMap table = quorvel::IpMap::view(saved.data(), saved.size());
    ASSERT_EQ(table.size(), lastLine.size());
    std::size_t i = 0;
    for (const auto& [entry, value] : table) {
        const quorvel::IpNetwork& network = entry;
        const std::string text = network.toString();
        ASSERT_EQ(lastLine.count(text), 1u) << i << ": " << text;
        // A line kept as what follows the network's own text.
        std::string line(value);
        if (!line.empty() && line[0] == netfilter::NetworkSet::kAfterNetworkText) {
            char own[netfilter::kNetworkTextMax];
            line = std::string(own, netfilter::patternTextInto(network, own)) + line.substr(1);
        }
        EXPECT_EQ(line, lastLine[text]) << i++;
        lastLine.erase(text);  // so that a network twice fails
    }
}

// A list of more than 4 MB is parsed in ranges on several threads: the set
// saved, every warning and error and the exit status are one thread's,
// wherever the ranges' edges fall, with networks given again ranges later.
class LargeList : public ::testing::Test {
protected:
    // About 300,000 lines: /24s with labels, some of them again 100,000
    // lines later with another label, host bits set, comments, blank lines,
    // CR before line ends, IPv6 networks and ranges; the lines numbered in
    // `bad` (from 0) are no network.
    void writeList(const std::vector<std::size_t>& bad) const {
        std::ofstream out(dir + "/list.txt", std::ios::binary);
        const auto quad = [](std::size_t i) {
            return std::to_string(1 + (i >> 16) % 200) + "." + std::to_string((i >> 8) & 255) + "." +
                   std::to_string(i & 255);
        };
        for (std::size_t i = 0; i < 300000; ++i) {
            if (std::find(bad.begin(), bad.end(), i) != bad.end()) {
                out << "not-a-network " << i << "\n";
            } else if (i % 97 == 0) {
                out << "# comment " << i << "\n";
            } else if (i % 101 == 0) {
                out << "\n";
            } else if (i % 89 == 0) {
                out << quad(i) << ".7/24 host\n";
            } else if (i % 83 == 0) {
                out << "2001:db8:" << std::hex << i % 65536 << std::dec << "::/48 six\n";
            } else if (i % 79 == 0) {
                out << quad(i) << ".0-" << quad(i) << ".5 range\n";
            } else if (i >= 100000 && i % 7 == 3) {
                out << quad(i - 100000) << ".0/24 again " << i << (i % 61 == 0 ? "\r\n" : "\n");
            } else {
                out << quad(i) << ".0/24 L" << i << (i % 61 == 0 ? "\r\n" : "\n");
            }
        }
    }
    // prefix-filter on the list, on one thread or four, with these options.
    Outcome run(const char* threads, std::vector<std::string> args) const {
        args.insert(args.begin(), threads);
        return runProgram(dir, args, "");
    }

    quorvel_test::TemporaryFolder folder;
    const std::string& dir = folder.path;
};

TEST_F(LargeList, ThreadsParseItAsOneDoes) {
    ASSERT_FALSE(dir.empty());
    const struct {
        std::vector<std::size_t> bad;
        std::vector<std::string> options;
        int status;
        bool warned;  // of host bits
    } cases[] = {
        {{}, {}, 0, true},
        {{}, {"-s"}, 0, false},
        {{150001, 250000}, {}, 2, true},      // the first named, after the warnings before it
        {{1, 299999}, {}, 2, false},          // before any host bits
        {{150001, 250000}, {"-i"}, 0, true},  // skipped
    };
    for (const auto& c : cases) {
        writeList(c.bad);
        ASSERT_GT(contentsOf(dir + "/list.txt").size(), std::size_t{4} << 20);
        std::vector<std::string> args = c.options;
        for (const char* arg : {"--save", "saved.idx", "-f", "list.txt"}) args.push_back(arg);
        const Outcome one = run("-j1", args);
        const std::string oneSaved = c.status == 0 ? contentsOf(dir + "/saved.idx") : "";
        std::remove((dir + "/saved.idx").c_str());
        const Outcome four = run("-j4", args);
        const std::string where =
            "bad lines " + std::to_string(c.bad.size()) + ", options " + std::to_string(c.options.size());
        EXPECT_EQ(one.status, c.status) << where;
        EXPECT_EQ(four.status, one.status) << where;
        EXPECT_EQ(four.err, one.err) << where;
        EXPECT_EQ(one.err.find("host bits set") != std::string::npos, c.warned) << where;
        if (c.status == 0) {
            EXPECT_EQ(contentsOf(dir + "/saved.idx"), oneSaved) << where;
        } else {
            EXPECT_NE(one.err.find("list.txt:" + std::to_string(c.bad[0] + 1) + ": "), std::string::npos) << where;
        }
    }
}

}  // namespace
