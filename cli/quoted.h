// Text from the input as a message shows it.
#ifndef QUORVEL_CLI_QUOTED_H
#define QUORVEL_CLI_QUOTED_H

#include <string>
#include <string_view>

namespace quorvel_cli {

// In single quotes, bytes that are not printable ASCII as \xHH, and long
// text cut after 60 bytes: no input can garble the terminal it is named on.
std::string quoted(std::string_view text);

}  // namespace quorvel_cli

#endif
