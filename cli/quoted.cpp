/*
 * Escapes the text byte by byte, so the cut counts input bytes, not characters shown.
 */
#include "quoted.h"

#include <cstdio>

namespace quorvel_cli {

std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 60;
    std::string shown = "'";
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            // Four characters and the terminating null: a newline becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    // The dots follow the closing quote from 61 bytes on.
    return shown + (text.size() > kShown ? "'..." : "'");
}

}  // namespace quorvel_cli
