// prefix-filter against the grepcidrs on generated lists and logs: grepcidr
// 3 for every option they share, Debian's grepcidr 2.0 for those it has. The
// lines printed and the exit status must be the same. Skipped, saying so,
// where a peer is not built or installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/run_program.h"

#ifndef QUORVEL_GREPCIDR3
#define QUORVEL_GREPCIDR3 ""
#endif
#ifndef QUORVEL_GREPCIDR2
#define QUORVEL_GREPCIDR2 ""
#endif

namespace {

using quorvel_test::Outcome;

// A list of networks of both families, nested and apart, some as ranges,
// some with labels, comments or blanks before them; and logs whose lines
// hold addresses inside them and outside, as web and ssh servers write them.
class Generated {
public:
    // `messy`: lists with lines that are no network and ranges that overlap
    // networks, logs with zero-padded octets and mapped addresses with ports.
    explicit Generated(unsigned seed, bool messy = false) : messy(messy), random(seed) {
        std::set<std::string> seen;
        for (int i = 0; i < 400; ++i) {
            std::string network = i % 3 == 2 ? ipv6Network() : ipv4Network();
            if (!seen.insert(network).second) continue;
            networks.push_back(network);
            const std::string line = lineFor(network);
            list += line;
            plainList += line.substr(line.find_first_not_of(' '));
        }
        for (int i = 0; i < 4000; ++i) log += logLine();
        for (int i = 0; i < 1000; ++i) {
            const std::string line = networkLine();
            networkLog += line;
            if (line.find(':') == std::string::npos) ipv4NetworkLog += line;
        }
    }

    std::vector<std::string> networks;
    std::string list;
    std::string plainList;  // no blanks before a network: grepcidr 2.0 refuses them
    std::string ipv4NetworkLog;
    std::string log;
    std::string networkLog;

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(random() % n); }

    // An IPv4 address with its octets padded with zeros to three digits.
    static std::string padded(const unsigned char bytes[4]) {
        char text[16];
        std::snprintf(text, sizeof text, "%03u.%03u.%03u.%03u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return text;
    }

    std::string ipv4(const unsigned char bytes[4]) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, bytes, text, sizeof text);
        return text;
    }
    std::string ipv6(const unsigned char bytes[16]) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, bytes, text, sizeof text);
        return text;
    }
    static void clear(unsigned char* bytes, unsigned total, unsigned length) {
        for (unsigned i = length; i < total; ++i) bytes[i / 8] &= static_cast<unsigned char>(~(0x80u >> (i % 8)));
    }

    std::string ipv4Network() {
        unsigned char bytes[4];
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(pick(256));
        bytes[0] = static_cast<unsigned char>(1 + pick(222));
        const unsigned length = 8 + pick(25);
        clear(bytes, 32, length);
        if (pick(10) == 0) {  // a range of a few hosts
            unsigned char last[4] = {bytes[0], bytes[1], bytes[2], static_cast<unsigned char>(bytes[3] | pick(40))};
            return ipv4(bytes) + "-" + ipv4(last);
        }
        return ipv4(bytes) + (length == 32 && pick(2) ? "" : "/" + std::to_string(length));
    }
    std::string ipv6Network() {
        unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
        for (int i = 4; i < 16; ++i) bytes[i] = static_cast<unsigned char>(pick(4) == 0 ? pick(256) : 0);
        if (pick(3) == 0) bytes[1] = static_cast<unsigned char>(pick(256));
        const unsigned length = 32 + pick(97);
        clear(bytes, 128, length);
        return ipv6(bytes) + "/" + std::to_string(length);
    }
    std::string lineFor(const std::string& network) {
        std::string line;
        if (messy && pick(12) == 0) line += pick(2) ? "host.example.com\n" : "Blocklist of the day\n";
        if (messy && pick(6) == 0 && network.find_first_of(":-") == std::string::npos) {
            // A range from inside the network to past its end.
            unsigned char first[4];
            inet_pton(AF_INET, network.substr(0, network.find('/')).c_str(), first);
            unsigned char last[4] = {first[0], static_cast<unsigned char>(first[1] | pick(256)), 255, 255};
            first[3] = static_cast<unsigned char>(first[3] | pick(256));
            if (std::memcmp(first, last, 4) <= 0) line += ipv4(first) + "-" + ipv4(last) + "\n";
        }
        if (pick(20) == 0) line += "# a comment line\n";
        if (pick(20) == 0) line += "\n";
        if (pick(10) == 0) line += "  ";
        line += network;
        // grepcidr 3 takes no text after a bare address or a range.
        if (network.find('/') == std::string::npos) return line + "\n";
        if (pick(3) == 0) line += std::string(pick(2) ? " " : "\t") + "label" + std::to_string(pick(100));
        if (pick(5) == 0) line += " # why it is listed";
        return line + "\n";
    }

    // An address inside a listed network, or anywhere.
    std::string address(bool six) {
        std::string base = networks[pick(static_cast<unsigned>(networks.size()))];
        const bool inside = pick(10) < 4;
        if (six) {
            unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
            if (inside && base.find(':') != std::string::npos) {
                inet_pton(AF_INET6, base.substr(0, base.find('/')).c_str(), bytes);
                bytes[15] = static_cast<unsigned char>(bytes[15] | pick(2));
            } else {
                for (int i = 2; i < 16; ++i) bytes[i] = static_cast<unsigned char>(pick(256));
            }
            return ipv6(bytes);
        }
        unsigned char bytes[4];
        if (inside && base.find(':') == std::string::npos) {
            inet_pton(AF_INET, base.substr(0, base.find_first_of("/-")).c_str(), bytes);
            bytes[3] = static_cast<unsigned char>(bytes[3] | pick(2));
        } else {
            for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(pick(256));
            bytes[0] = static_cast<unsigned char>(1 + pick(222));
        }
        return ipv4(bytes);
    }

    std::string logLine() {
        if (messy && pick(4) == 0) {
            const std::string four = address(false);
            unsigned char bytes[4];
            inet_pton(AF_INET, four.c_str(), bytes);
            return pick(2) ? "haproxy[9]: ::ffff:" + four + ":" + std::to_string(pick(65536)) + " [22/Dec/2026]\n"
                           : "fail2ban: Ban " + padded(bytes) + "\n";
        }
        const bool six = pick(4) == 0;
        switch (pick(7)) {
            case 0:
            case 1:
                return address(six) + " - - [22/Dec/2026:06:24:41 +0000] \"GET /index.html HTTP/1.1\" 200 " +
                       std::to_string(pick(9000)) + "\n";
            case 2:
                return "Dec 22 06:24:41 host sshd[" + std::to_string(pick(90000)) +
                       "]: Failed password for root from " + address(six) + " port " + std::to_string(pick(65536)) +
                       " ssh2\n";
            case 3:
                return "Dec 22 06:24:42 host sshd[77]: Connection closed by " + address(six) + " port 22 [preauth]\n";
            case 4:
                return six ? "conn [" + address(true) + "]:443 ok\n" : "conn " + address(false) + ":8080 ok\n";
            case 5:
                return "Dec 22 06:24:43 host CRON[12]: (root) CMD (run-parts /etc/cron.hourly)\n";
            default:
                return "client=(" + address(six) + "), " + address(!six) + " relayed\n";
        }
    }

    std::string networkLine() {
        std::string base = networks[pick(static_cast<unsigned>(networks.size()))];
        if (base.find('-') != std::string::npos) base = base.substr(0, base.find('-'));
        const bool six = base.find(':') != std::string::npos;
        std::string address = base.substr(0, base.find('/'));
        const unsigned listed = base.find('/') == std::string::npos
                                    ? (six ? 128 : 32)
                                    : static_cast<unsigned>(std::stoul(base.substr(base.find('/') + 1)));
        const unsigned most = six ? 128 : 32;
        // Wider or narrower than the listed network, on the same bits.
        const unsigned length =
            pick(2) ? std::min(most, listed + pick(8)) : (listed > 8 ? listed - 1 - pick(8) : listed);
        unsigned char bytes[16] = {};
        inet_pton(six ? AF_INET6 : AF_INET, address.c_str(), bytes);
        clear(bytes, most, length);
        return (six ? ipv6(bytes) : ipv4(bytes)) + "/" + std::to_string(length) + " seen\n";
    }

    bool messy;
    std::mt19937 random;
};

// What the log holds.
enum class Input { kLog, kNetworks, kIPv4Networks };

struct PeerCase {
    const char* name;
    std::vector<std::string> options;
    Input input;
    bool messy = false;     // junk list lines, overlapping ranges, padded and mapped addresses
    bool twoFiles = false;  // the log given twice
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

// The same command line, the list as -f or as patterns on the command line.
void expectTheSame(const std::string& peer, const PeerCase& c, bool patternsAsOperand, bool plainList = false) {
    quorvel_test::TemporaryFolder folder;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const Generated data(seed, c.messy);
        std::ofstream(folder.path + "/list.txt") << (plainList ? data.plainList : data.list);
        std::ofstream(folder.path + "/log.txt") << (c.input == Input::kLog        ? data.log
                                                    : c.input == Input::kNetworks ? data.networkLog
                                                                                  : data.ipv4NetworkLog);
        std::vector<std::string> args = c.options;
        args.push_back("-s");
        if (patternsAsOperand) {
            std::string patterns;
            for (std::size_t i = 0; i < 40; ++i) patterns += (i ? "," : "") + data.networks[i];
            args.push_back(patterns);
        } else {
            args.insert(args.end(), {"-f", "list.txt"});
        }
        args.push_back("log.txt");
        if (c.twoFiles) args.push_back("log.txt");
        if (c.options.size() == 1 && c.options[0] == "-H") {
            args[0] = "-s";  // several files give names, without -H
            args.push_back("log.txt");
        }
        const Outcome theirs = quorvel_test::runIn(peer, folder.path, args, "");
        const Outcome ours = quorvel_test::runIn(QUORVEL_PREFIX_FILTER_PROGRAM, folder.path, args, "");
        ASSERT_FALSE(theirs.out.empty()) << "the peer printed nothing: " << theirs.err;
        ASSERT_EQ(ours.status, theirs.status) << ours.err;
        if (ours.out != theirs.out) {
            std::istringstream a(ours.out), b(theirs.out);
            std::string x, y;
            std::size_t line = 1;
            while (std::getline(a, x) && std::getline(b, y) && x == y) ++line;
            FAIL() << "seed " << seed << ", output line " << line << ": ours '" << x << "', theirs '" << y << "'";
        }
    }
}

class AgainstGrepcidr3 : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AgainstGrepcidr3, PrintsTheSameLines) {
    if (std::string(QUORVEL_GREPCIDR3).empty()) GTEST_SKIP() << "grepcidr 3 is not built: its sources were not found";
    expectTheSame(QUORVEL_GREPCIDR3, GetParam(), false);
    if (GetParam().input == Input::kLog) expectTheSame(QUORVEL_GREPCIDR3, GetParam(), true);
}

// grepcidr 3's -D misses some IPv6 networks that hold a pattern once its
// list is long (a network that holds a pattern covers part of it): -D is
// held to it on IPv4 networks, and to the command table on IPv6.
const PeerCase kGrepcidr3Cases[] = {
    {"Anywhere", {}, Input::kLog},
    {"Counted", {"-c"}, Input::kLog},
    {"Inverted", {"-v"}, Input::kLog},
    {"InvertedCounted", {"-cv"}, Input::kLog},
    {"OnlyPatterns", {"-o"}, Input::kLog},
    {"Anchored", {"-a"}, Input::kLog},
    {"Quick", {"-q"}, Input::kLog},
    {"FileNames", {"-H"}, Input::kLog},
    {"NoFileNames", {"-h"}, Input::kLog},
    {"Covers", {"-C"}, Input::kNetworks},
    {"Overlaps", {"-D"}, Input::kIPv4Networks},
    {"OverlapsCounted", {"-cD"}, Input::kIPv4Networks},
    {"Messy", {}, Input::kLog, true},
    {"MessyInverted", {"-v"}, Input::kLog, true},
    {"MessyOnlyPatterns", {"-o"}, Input::kLog, true},
    {"MessyOnlyPatternsCounted", {"-co"}, Input::kLog, true},
    {"MessyOnlyPatternsOfTwoFiles", {"-o"}, Input::kLog, true, true},
    {"MessyAnchored", {"-a"}, Input::kLog, true},
};

INSTANTIATE_TEST_SUITE_P(Options, AgainstGrepcidr3, ::testing::ValuesIn(kGrepcidr3Cases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

// A list with no network in it stops both, with nothing printed, whatever
// the options: an allow-list whose download failed must not pass everyone.
TEST(AgainstGrepcidr3Alone, AListWithoutNetworksStopsTheRun) {
    if (std::string(QUORVEL_GREPCIDR3).empty()) GTEST_SKIP() << "grepcidr 3 is not built: its sources were not found";
    quorvel_test::TemporaryFolder folder;
    std::ofstream(folder.path + "/log.txt") << "a 10.1.1.1\nb 8.8.8.8\n";
    for (const char* list : {"", "# nothing today\n", "<html>Not Found</html>\n"}) {
        std::ofstream(folder.path + "/list.txt") << list;
        for (const char* option : {"-v", "-c", "-o"}) {
            const std::vector<std::string> args = {option, "-f", "list.txt", "log.txt"};
            const Outcome theirs = quorvel_test::runIn(QUORVEL_GREPCIDR3, folder.path, args, "");
            const Outcome ours = quorvel_test::runIn(QUORVEL_PREFIX_FILTER_PROGRAM, folder.path, args, "");
            EXPECT_EQ(theirs.status, 2) << list << option;
            EXPECT_EQ(ours.status, 2) << list << option;
            EXPECT_EQ(ours.out, theirs.out) << list << option;
            EXPECT_NE(ours.err.find("no patterns to match"), std::string::npos) << ours.err;
        }
    }
}

class AgainstGrepcidr2 : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AgainstGrepcidr2, PrintsTheSameLines) {
    if (std::string(QUORVEL_GREPCIDR2).empty()) GTEST_SKIP() << "grepcidr 2.0 is not installed (Debian: grepcidr)";
    expectTheSame(QUORVEL_GREPCIDR2, GetParam(), false, true);
}

// grepcidr 2.0 reads addresses otherwise in the middle of a line: its strict
// mode (our -x) and its counts and inversion there are what it shares.
const PeerCase kGrepcidr2Cases[] = {
    {"Strict", {"-x"}, Input::kLog},
    {"StrictCounted", {"-xc"}, Input::kLog},
    {"StrictInverted", {"-xv"}, Input::kLog},
};

INSTANTIATE_TEST_SUITE_P(Options, AgainstGrepcidr2, ::testing::ValuesIn(kGrepcidr2Cases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
