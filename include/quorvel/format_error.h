// Bytes that are not a saved frozen set or IP table of this build: what the
// checks that open them throw. The kind says which check failed, so that a
// caller tells a table saved by another build from a damaged one without
// reading the bytes itself; the message says what is wrong.
#ifndef QUORVEL_FORMAT_ERROR_H
#define QUORVEL_FORMAT_ERROR_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/format_error.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel {

class FormatError : public std::invalid_argument {
public:
    enum class Kind {
        notThisFormat,  // another kind of bytes: the magic is not the format's
        version,        // the format, of a version this build does not read
        size,           // fewer or more bytes than the header says
        checksum,       // the bytes are not the ones the checksum was made of
        structure,      // a right checksum over bytes that break the format
    };
    // Where no one byte is at fault.
    static constexpr std::uint64_t kNoOffset = ~std::uint64_t{0};

    FormatError(Kind kind, const std::string& what, std::uint64_t offset = kNoOffset)
        : std::invalid_argument(what), faultKind(kind), faultOffset(offset) {}

    Kind kind() const noexcept { return faultKind; }
    // The byte of the field found wrong, or kNoOffset.
    std::uint64_t offset() const noexcept { return faultOffset; }

private:
    Kind faultKind;
    std::uint64_t faultOffset;
};

}  // namespace quorvel

#endif  // C++17 or later
#endif
