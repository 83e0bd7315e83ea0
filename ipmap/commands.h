// The subcommands of ipmap, each a function of its arguments that returns
// the exit status: 0 done, 2 on any error (each said on standard error,
// naming where).
#ifndef QUORVEL_IPMAP_COMMANDS_H
#define QUORVEL_IPMAP_COMMANDS_H

#include <string>
#include <string_view>
#include <vector>

#include "quoted.h"

namespace ipmap {

constexpr int kDone = 0;
constexpr int kTrouble = 2;

using Arguments = std::vector<std::string>;

// The subcommand's arguments, after its name.
int lookup(const Arguments& arguments);
int info(const Arguments& arguments);
int build(const Arguments& arguments);
int exportTable(const Arguments& arguments);
int verify(const Arguments& arguments);
int import(const Arguments& arguments);

// "ipmap: text" on standard error.
void complain(const std::string& text);
using quorvel_cli::quoted;
// The table's bytes to `path`, whole through a rename or not at all (a
// message said when not).
bool writeTable(const std::string& path, std::string_view bytes);

}  // namespace ipmap

#endif
