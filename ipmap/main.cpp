// ipmap: IP tables (IpMap) from the command line: looked up, described,
// built from lines and written back to them, verified, and imported from a
// MaxMind DB with every record, alias and metadata field.
//
//   ipmap lookup TABLE [ADDRESS...]
//   ipmap info TABLE
//   ipmap build [--json] [--merge] [--ipv4-aliases] [--metadata=JSON] OUT [IN]
//   ipmap export TABLE
//   ipmap verify TABLE
//   ipmap import IN.mmdb OUT
//
// Exit status: 0 when done, 2 on any error (lookup answers every address it
// can first).
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "commands.h"

namespace {

constexpr const char* kUsage =
    "Usage: ipmap lookup TABLE [ADDRESS...]   addresses (from standard input when none) and their records\n"
    "       ipmap info TABLE                  the metadata, sizes and counts, as JSON\n"
    "       ipmap build [OPTION...] OUT [IN]  a table from lines of NETWORK-OR-RANGE<TAB>VALUE\n"
    "       ipmap export TABLE                the lines back\n"
    "       ipmap verify TABLE                the full check\n"
    "       ipmap import IN.mmdb OUT          a MaxMind DB with its records, aliases and metadata\n"
    "Build options: --json (every value JSON), --merge, --ipv4-aliases, --metadata=JSON\n"
    "Exit status: 0 when done, 2 on any error.\n";

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return ipmap::kTrouble;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") return std::fputs(kUsage, stdout) >= 0 ? 0 : ipmap::kTrouble;
    if (command == "--version") return std::printf("ipmap %s\n", QUORVEL_VERSION) > 0 ? 0 : ipmap::kTrouble;
    const ipmap::Arguments arguments(argv + 2, argv + argc);
    if (command == "lookup") return ipmap::lookup(arguments);
    if (command == "info") return ipmap::info(arguments);
    if (command == "build") return ipmap::build(arguments);
    if (command == "export") return ipmap::exportTable(arguments);
    if (command == "verify") return ipmap::verify(arguments);
    if (command == "import") return ipmap::import(arguments);
    ipmap::complain("no command " + ipmap::quoted(command) + "; ipmap --help lists them");
    return ipmap::kTrouble;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        ipmap::complain("out of memory");
    } catch (const std::exception& error) {
        ipmap::complain(error.what());
    }
    return ipmap::kTrouble;
}
