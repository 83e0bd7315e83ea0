// The frame every saved form shares, the frozen set's and the IP table's:
// the fields a reader checks before it trusts anything else, at the same
// places in both, little-endian.
//
//   byte  0, 8: the magic, the form's name ("QUORVELF", "QUORVELI")
//   byte  8, 4: the format's version
//   byte 12, 4: flags
//   byte 16, 8: the whole length, the header included
//   byte 40, 4: the checksum of every other byte
//
// Each form keeps a checksum of its own (the frozen set's hashes chunks that
// threads check apart, the table's sums lanes of words at once): one for
// both would change the bytes of every saved set or table.
#ifndef QUORVEL_DETAIL_SAVED_FRAME_H
#define QUORVEL_DETAIL_SAVED_FRAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bits.h"

namespace quorvel::detail {

struct SavedFrame {
    static constexpr std::size_t kMagicAt = 0;
    static constexpr std::size_t kVersionAt = 8;
    static constexpr std::size_t kFlagsAt = 12;
    static constexpr std::size_t kLengthAt = 16;
    static constexpr std::size_t kChecksumAt = 40;

    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint64_t length = 0;
    std::uint32_t checksum = 0;

    void readFrame(const unsigned char* at) {
        version = load32(at + kVersionAt);
        flags = load32(at + kFlagsAt);
        length = load64(at + kLengthAt);
        checksum = load32(at + kChecksumAt);
    }
    void writeFrame(unsigned char* at, const char magic[8]) const {
        std::memcpy(at + kMagicAt, magic, 8);
        store32(at + kVersionAt, version);
        store32(at + kFlagsAt, flags);
        store64(at + kLengthAt, length);
        store32(at + kChecksumAt, checksum);
    }
};

}  // namespace quorvel::detail

#endif
