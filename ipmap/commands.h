// The subcommands of ipmap, each a function of its arguments that returns
// the exit status: 0 done, 2 on any error (each said on standard error,
// naming where).
#ifndef QUORVEL_IPMAP_COMMANDS_H
#define QUORVEL_IPMAP_COMMANDS_H

#include <string>
#include <vector>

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
// Text from the input for a message: bytes that would not print as \xHH,
// long text cut.
std::string quoted(const std::string& text);

}  // namespace ipmap

#endif
