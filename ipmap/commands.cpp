/*
 * Carries out the commands that look up addresses in a table, describe, export or verify one, and
 * build one from text lines. Each command takes its arguments and returns kDone or kTrouble, and
 * complain() puts its messages on standard error, apart from the results. The commands that read a
 * table get it from openTable() and stop if that comes back empty; their results collect in a
 * Printer, whose finish() settles the status. The build command runs the other way: options first,
 * then metadata, then input lines into a builder, and the file is written last.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <quorvel/ip.h>

#include "whole_file.h"

namespace ipmap {

void complain(const std::string& text) { std::fprintf(stderr, "ipmap: %s\n", text.c_str()); }

namespace {

// The table at `path`, or a message naming it.
std::optional<quorvel::IpMap> openTable(const std::string& path) {
    // Just these two kinds of exception turn into a message and an empty result; any other kind
    // passes through to the caller.
    try {
        return quorvel::IpMap::open(path);
    } catch (const std::system_error& error) {
        complain(std::string(error.what()));
    } catch (const std::invalid_argument& error) {
        complain(error.what());
    }
    return std::nullopt;
}

// Standard output, written in large pieces; a failed write is an error.
class Printer {
public:
    // Writes out what is left if finish() was not reached. The result is dropped here, so a failed
    // write is reported only through finish().
    ~Printer() { flush(); }
    std::string& buffer() { return text; }
    void line(std::string_view content) {
        text.append(content.data(), content.size());
        text += '\n';
        // Text gathers until it reaches 65536 bytes, so many short lines share one write.
        if (text.size() >= (std::size_t{1} << 16)) flush();
    }
    bool flush() {
        // The failure flag is never reset, so one short write makes every later flush() return
        // false. The text is cleared either way and is not tried again.
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed = true;
        text.clear();
        if (std::fflush(stdout) != 0) failed = true;
        return !failed;
    }
    // The status, with a message for a failed write.
    int finish(int status) {
        // A failure in an earlier flush counts too, and kTrouble then replaces whatever status was
        // passed in.
        if (!flush()) {
            complain("standard output: " + std::string(std::strerror(errno)));
            return kTrouble;
        }
        return status;
    }

private:
    std::string text;
    bool failed = false;
};

// The result is a view into the caller's characters, valid only while they stay unchanged. A '\r'
// is removed at the end only, which takes care of lines ending in "\r\n".
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// One address's line: ADDRESS<TAB>NETWORK<TAB>RECORD-AS-JSON, or
// ADDRESS<TAB>- for none; false for text that is no address.
bool answer(const quorvel::IpMap& table, std::string_view address, Printer& out) {
    // An empty hit has two meanings, and this flag tells them apart: text that is no address gets
    // a message, while an address without a network gets a "-" line.
    bool isAddress = false;
    const std::optional<quorvel::IpMap::Hit> hit = table.tryLookup(address, &isAddress);
    if (!isAddress) {
        complain("not an IP address: " + quoted(std::string(address)));
        return false;
    }
    std::string line(address);
    line += '\t';
    if (hit) {
        line += hit->network.toString();
        line += '\t';
        line += hit->record.toJson();
    } else {
        line += '-';
    }
    out.line(line);
    return true;
}

}  // namespace

int lookup(const Arguments& arguments) {
    if (arguments.empty()) {
        complain("lookup: which table? ipmap lookup TABLE [ADDRESS...]");
        return kTrouble;
    }
    const std::optional<quorvel::IpMap> table = openTable(arguments[0]);
    if (!table) return kTrouble;
    Printer out;
    // A bad address does not end the run: the rest are still answered, and the status remembers
    // that one failed.
    int status = kDone;
    if (arguments.size() > 1) {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (!answer(*table, arguments[i], out)) status = kTrouble;
        }
        return out.finish(status);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string_view address = trimmed(line);
        // Blank lines give neither output nor an error.
        if (address.empty()) continue;
        if (!answer(*table, address, out)) status = kTrouble;
    }
    // The loop also stops at the ordinary end of input; bad() is what marks a read error.
    if (std::cin.bad()) {
        complain("standard input: " + std::string(std::strerror(errno)));
        status = kTrouble;
    }
    return out.finish(status);
}

int info(const Arguments& arguments) {
    if (arguments.size() != 1) {
        complain("info: ipmap info TABLE");
        return kTrouble;
    }
    const std::optional<quorvel::IpMap> table = openTable(arguments[0]);
    if (!table) return kTrouble;
    // The metadata's keys as the table holds them, then the table's own.
    std::string json = table->metadata() ? table->metadata().toJson() : "{}";
    // Reopens the object so that one more key fits. "{}" becomes "{", of size 1, and takes no
    // comma; {"a":1} becomes {"a":1 and needs one. The "}}" appended below closes both the inner
    // and the outer object.
    json.pop_back();
    if (json.size() > 1) json += ',';
    const std::string_view bytes = table->bytes();
    json += "\"table\":{\"format_version\":" + std::to_string(quorvel::IpMap::kFormatVersion) +
            ",\"bytes\":" + std::to_string(bytes.size()) + ",\"networks\":" + std::to_string(table->size()) +
            ",\"values\":" + std::to_string(table->valueCount()) +
            ",\"records\":" + (table->holdsRecords() ? "true" : "false") + "}}";
    Printer out;
    out.line(json);
    return out.finish(kDone);
}

namespace {

struct BuildOptions {
    bool json = false;
    quorvel::IpMap::Options table;
    std::optional<quorvel::RecordValue> metadata;
    std::string out, in;
};

// The options and the paths, or a message.
bool buildOptionsOf(const Arguments& arguments, BuildOptions& options) {
    std::vector<std::string> paths;
    for (const std::string& argument : arguments) {
        if (argument == "--json") {
            options.json = true;
        } else if (argument == "--merge") {
            options.table.mergeEqualNeighbours = true;
        } else if (argument == "--ipv4-aliases") {
            options.table.ipv4Aliases = true;
        } else if (argument.rfind("--metadata=", 0) == 0) {
            try {
                // 11 is the length of "--metadata=". If the option is repeated, the last one wins.
                options.metadata = quorvel::RecordValue::fromJson(argument.substr(11));
            } catch (const std::invalid_argument& error) {
                complain("build: --metadata: " + std::string(error.what()));
                return false;
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            complain("build: no option " + quoted(argument));
            return false;
        } else {
            // Paths and options may be mixed in any order. A lone "-" lands here too, since the
            // option test asks for more than one character.
            paths.push_back(argument);
        }
    }
    if (paths.empty() || paths.size() > 2) {
        complain("build: ipmap build [--json] [--merge] [--ipv4-aliases] [--metadata=JSON] OUT [IN]");
        return false;
    }
    options.out = paths[0];
    // With one path the input defaults to "-", which build() takes as standard input.
    options.in = paths.size() == 2 ? paths[1] : "-";
    return true;
}

}  // namespace

bool writeTable(const std::string& path, std::string_view bytes) {
    const quorvel_cli::WriteResult written = quorvel_cli::writeWholeFile(path, bytes);
    if (!written.ok)
        complain(path + ": " + written.error + (written.notRegular ? "; a table is written only to one" : ""));
    return written.ok;
}

namespace {

// One line's entry; false with a message naming the line.
bool addLine(quorvel::IpMap::Builder& builder, const std::string& where, std::string_view line, bool json) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
        complain(where + ": no tab between the network and its value");
        return false;
    }
    const std::string_view network = trimmed(line.substr(0, tab));
    std::string_view value = line.substr(tab + 1);
    // Unlike the network, the value keeps its surrounding spaces; just one line-ending '\r' goes.
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    try {
        // The trimmed copy serves only to choose the kind of value. Without --json, {"a":1} is
        // parsed as JSON even after leading spaces, while 42 is stored as text; with --json, 42 is
        // parsed as well.
        const std::string_view start = trimmed(value);
        if (json || (!start.empty() && (start.front() == '{' || start.front() == '['))) {
            builder.add(network, quorvel::RecordValue::fromJson(value));
        } else {
            builder.add(network, value);
        }
    } catch (const std::invalid_argument& error) {
        complain(where + ": " + error.what());
        return false;
    } catch (const std::length_error& error) {
        complain(where + ": " + error.what());
        return false;
    }
    return true;
}

}  // namespace

int build(const Arguments& arguments) {
    BuildOptions options;
    if (!buildOptionsOf(arguments, options)) return kTrouble;
    std::ifstream file;
    if (options.in != "-") {
        file.open(options.in, std::ios::binary);
        if (!file) {
            complain(options.in + ": " + std::strerror(errno));
            return kTrouble;
        }
    }
    // The file stream is declared outside the block that opens it because this reference is used
    // until the end of the function.
    std::istream& in = options.in == "-" ? std::cin : file;
    const std::string name = options.in == "-" ? "(standard input)" : options.in;
    quorvel::IpMap::Builder builder(options.table);
    if (options.metadata) {
        try {
            builder.metadata(*options.metadata);
        } catch (const std::invalid_argument& error) {
            complain("build: --metadata: " + std::string(error.what()));
            return kTrouble;
        }
    }
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        // Skipped lines are counted too, so the number in a message matches the line in the input.
        ++number;
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        // Passes the whole line, not the trimmed one: trimming would remove the tab that ends a
        // line with an empty value, and the line would be refused.
        if (!addLine(builder, name + ":" + std::to_string(number), line, options.json)) return kTrouble;
    }
    if (in.bad()) {
        complain(name + ": " + std::strerror(errno));
        return kTrouble;
    }
    // Reached only when every line was accepted, so a bad line or a read error returns before
    // anything is written to the output path.
    const quorvel::IpMap table = builder.finish();
    return writeTable(options.out, table.bytes()) ? kDone : kTrouble;
}

int exportTable(const Arguments& arguments) {
    if (arguments.size() != 1) {
        complain("export: ipmap export TABLE");
        return kTrouble;
    }
    const std::optional<quorvel::IpMap> table = openTable(arguments[0]);
    if (!table) return kTrouble;
    Printer out;
    // build() skips lines that start with '#', so this note can stay in the text when it is read
    // back. The --json it mentions matters for records such as a bare number, which would
    // otherwise be read as text.
    if (table->holdsRecords()) out.line("# a table of records: every value is JSON (ipmap build --json)");
    for (const auto& [network, value] : *table) {
        std::string line = network.toString() + '\t';
        if (table->holdsRecords()) {
            line += table->recordOf(value).toJson();
        } else if (value.find_first_of("\n\r") != std::string_view::npos ||
                   (!value.empty() && (value.front() == '{' || value.front() == '['))) {
            // In build(), a newline would split such a value over two lines, a final '\r' would be
            // dropped, and a leading brace or bracket would have it parsed as JSON.
            complain("export: " + network.toString() + "'s value " + quoted(std::string(value)) +
                     " would not read back as written");
            // Sends out the lines gathered before this one. The returned status is not needed, as
            // the command ends in kTrouble anyway.
            out.finish(kDone);
            return kTrouble;
        } else {
            line += value;
        }
        out.line(line);
    }
    return out.finish(kDone);
}

int verify(const Arguments& arguments) {
    if (arguments.size() != 1) {
        complain("verify: ipmap verify TABLE");
        return kTrouble;
    }
    const std::optional<quorvel::IpMap> table = openTable(arguments[0]);
    if (!table) return kTrouble;
    try {
        // A problem arrives as an exception, so the line reporting success is reached only if this
        // call returns.
        table->verify();
    } catch (const std::invalid_argument& error) {
        complain(arguments[0] + ": " + error.what());
        return kTrouble;
    }
    Printer out;
    out.line(arguments[0] + ": verified, " + std::to_string(table->size()) + " networks");
    return out.finish(kDone);
}

}  // namespace ipmap
