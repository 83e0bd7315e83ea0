// ipmap as its users run it: tables built from lines, looked up from the
// command line and from standard input, described, written back to lines
// and verified; every error named on standard error with exit status 2.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <quorvel/ip.h>

#include "support/ip_damage.h"
#include "support/run_program.h"

namespace {

using quorvel_test::Outcome;

class Ipmap : public ::testing::Test {
protected:
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        return quorvel_test::runIn(QUORVEL_IPMAP_PROGRAM, folder.path, args, input);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder.path + "/" + name, std::ios::binary) << text;
    }
    std::string path(const std::string& name) const { return folder.path + "/" + name; }

    quorvel_test::TemporaryFolder folder;
};

const char* const kLines =
    "# a comment, and a blank line\n"
    "\n"
    "10.0.0.0/8\tten\n"
    "192.0.2.0/24\t{\"country\":{\"iso_code\":\"DE\"},\"location\":{\"latitude\":52.5}}\n"
    "198.51.100.7-198.51.100.20\ta range, with\ta tab\n"
    "2001:db8::/32\t[1,\"two\"]\n";

TEST_F(Ipmap, ABuiltTableAnswersEachAddressAsALine) {
    write("lines.txt", kLines);
    ASSERT_EQ(run({"build", "t.ipmap", "lines.txt"}).status, 0);
    const Outcome found = run(
        {"lookup", "t.ipmap", "10.1.2.3", "192.0.2.9", "198.51.100.8", "2001:db8::1", "8.8.8.8", "::ffff:192.0.2.1"});
    EXPECT_EQ(found.out,
              "10.1.2.3\t10.0.0.0/8\t\"ten\"\n"
              "192.0.2.9\t192.0.2.0/24\t{\"country\":{\"iso_code\":\"DE\"},\"location\":{\"latitude\":52.5}}\n"
              "198.51.100.8\t198.51.100.8/29\t\"a range, with\\u0009a tab\"\n"
              "2001:db8::1\t2001:db8::/32\t[1,\"two\"]\n"
              "8.8.8.8\t-\n"
              "::ffff:192.0.2.1\t192.0.2.0/24\t{\"country\":{\"iso_code\":\"DE\"},\"location\":{\"latitude\":52.5}}\n");
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.status, 0);
    // From standard input, blanks and CRLF taken off; a bad address is
    // named and the rest answered, exit 2 at the end.
    const Outcome streamed = run({"lookup", "t.ipmap"}, " 10.9.9.9\r\nnot-an-address\n\n1.2.3.4:80\n8.8.8.8\n");
    EXPECT_EQ(streamed.out, "10.9.9.9\t10.0.0.0/8\t\"ten\"\n8.8.8.8\t-\n");
    EXPECT_EQ(streamed.err, "ipmap: not an IP address: 'not-an-address'\nipmap: not an IP address: '1.2.3.4:80'\n");
    EXPECT_EQ(streamed.status, 2);
    const Outcome info = run({"info", "t.ipmap"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\"networks\":" + std::to_string(quorvel::IpMap::open(path("t.ipmap")).size())),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("\"records\":true"), std::string::npos) << info.out;
    EXPECT_EQ(run({"verify", "t.ipmap"}).out,
              "t.ipmap: verified, " + std::to_string(quorvel::IpMap::open(path("t.ipmap")).size()) + " networks\n");
}

// export writes the lines a build reads back into the same bytes: a table
// of strings as it is, a table of records with --json.
TEST_F(Ipmap, ExportedLinesBuildTheSameTable) {
    write("strings.txt", "10.0.0.0/8\tten\n2001:db8::/32\tdoc\n198.51.100.7-198.51.100.20\tr\n");
    ASSERT_EQ(run({"build", "--merge", "s.ipmap", "strings.txt"}).status, 0);
    const Outcome strings = run({"export", "s.ipmap"});
    ASSERT_EQ(strings.status, 0);
    ASSERT_EQ(run({"build", "--merge", "again.ipmap"}, strings.out).status, 0);
    EXPECT_EQ(quorvel_test::contentsOf(path("again.ipmap")), quorvel_test::contentsOf(path("s.ipmap")));
    write("records.txt", kLines);
    ASSERT_EQ(run({"build", "--metadata={\"database_type\":\"test\"}", "r.ipmap", "records.txt"}).status, 0);
    const Outcome records = run({"export", "r.ipmap"});
    ASSERT_EQ(records.status, 0);
    EXPECT_EQ(records.out.rfind("# a table of records", 0), 0u) << records.out;
    ASSERT_EQ(run({"build", "--json", "--metadata={\"database_type\":\"test\"}", "r2.ipmap"}, records.out).status, 0);
    EXPECT_EQ(quorvel_test::contentsOf(path("r2.ipmap")), quorvel_test::contentsOf(path("r.ipmap")));
    EXPECT_NE(run({"info", "r.ipmap"}).out.find("{\"database_type\":\"test\","), std::string::npos);
}

// A table is written whole through a rename: a table that was there keeps
// its mode, a name that is no regular file (a FIFO here, a device for root)
// is refused and left as it is, and no temporary file stays behind.
TEST_F(Ipmap, ATableReplacesOnlyARegularFileAndKeepsItsMode) {
    write("lines.txt", "10.0.0.0/8\tten\n");
    ASSERT_EQ(run({"build", "t.ipmap", "lines.txt"}).status, 0);
    ASSERT_EQ(chmod(path("t.ipmap").c_str(), 0640), 0);
    write("more.txt", "10.0.0.0/8\tten\n192.0.2.0/24\tdoc\n");
    ASSERT_EQ(run({"build", "t.ipmap", "more.txt"}).status, 0);
    struct stat status {};
    ASSERT_EQ(stat(path("t.ipmap").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(run({"lookup", "t.ipmap", "192.0.2.1"}).out, "192.0.2.1\t192.0.2.0/24\t\"doc\"\n");
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    const Outcome refused = run({"build", "pipe", "lines.txt"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "ipmap: pipe: not a regular file; a table is written only to one\n");
    ASSERT_EQ(lstat(path("pipe").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name.rfind("t.ipmap.", 0), 0u) << name;  // a temporary file of a build
        EXPECT_NE(name.rfind("pipe.", 0), 0u) << name;
    }
}

// Each error names its place, writes no table, and exits 2.
TEST_F(Ipmap, ErrorsNameTheirPlaceAndExitTwo) {
    write("bad-network.txt", "10.0.0.0/8\tten\n10.0.0.0/33\tx\n");
    write("bad-json.txt", "10.0.0.0/8\t{\"a\":null}\n");
    write("no-tab.txt", "10.0.0.0/8 ten\n");
    write("table.ipmap", "not a table at all, these bytes");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } kCases[] = {
        {{"build", "o.ipmap", "bad-network.txt"}, "bad-network.txt:2: IpMap::Builder: add 2, \"10.0.0.0/33\""},
        {{"build", "o.ipmap", "bad-json.txt"}, "bad-json.txt:1: JSON at byte 5: null"},
        {{"build", "o.ipmap", "no-tab.txt"}, "no-tab.txt:1: no tab between the network and its value"},
        {{"build", "o.ipmap", "missing.txt"}, "missing.txt: No such file or directory"},
        {{"build", "--metadata=[1]", "o.ipmap", "no-tab.txt"}, "build: --metadata: IpMap::Builder: metadata is a map"},
        {{"build", "--sideways", "o.ipmap"}, "build: no option '--sideways'"},
        {{"lookup", "missing.ipmap", "1.2.3.4"}, "missing.ipmap: No such file or directory"},
        {{"lookup", "table.ipmap", "1.2.3.4"}, "table.ipmap: "},
        {{"info"}, "info: ipmap info TABLE"},
        {{"frobnicate"}, "no command 'frobnicate'"},
    };
    for (const auto& c : kCases) {
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 2) << c.args[0];
        EXPECT_EQ(outcome.err.rfind("ipmap: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        std::ifstream written(path("o.ipmap"));
        EXPECT_FALSE(written.good()) << c.args[0] << " left a table";
    }
    // A table damaged with its checksum made right: open takes it, verify not.
    quorvel::IpMap::Builder builder;
    builder.add("10.0.0.0/8", "ten").add("10.1.0.0/16", "one");
    std::string bytes(builder.finish().bytes());
    bytes[bytes.find("oneten")] = 'z';  // "zne" after "ten": the values sorted no more
    quorvel_test::fixChecksum(bytes);
    write("damaged.ipmap", bytes);
    const Outcome damaged = run({"verify", "damaged.ipmap"});
    EXPECT_EQ(damaged.status, 2);
    EXPECT_NE(damaged.err.find("damaged.ipmap: IpMap: the table is not the one its entries make"), std::string::npos)
        << damaged.err;
    EXPECT_EQ(run({"--version"}).out.rfind("ipmap ", 0), 0u);
    EXPECT_EQ(run({}).status, 2);
}

}  // namespace
