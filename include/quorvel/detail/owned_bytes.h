// Bytes a set or a table owns: a frozen set's, an IP table's, a file's as
// read, on huge pages where the platform has them.
#ifndef QUORVEL_DETAIL_OWNED_BYTES_H
#define QUORVEL_DETAIL_OWNED_BYTES_H

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "huge_pages.h"

namespace quorvel::detail {

// Bytes owned. Large ones take whole huge pages where the platform has
// them, since a lookup in a large set or table is otherwise a TLB miss or
// two; the memory is the same.
class OwnedBytes {
public:
    OwnedBytes() = default;
    // `size` zero bytes, for a writer to fill.
    explicit OwnedBytes(std::size_t size) : length(size) {
        if (size == 0) return;
        huge = wantsHugePages(size);
        storage = static_cast<unsigned char*>(huge ? newHugeBlock(size) : ::operator new(size));
        std::memset(storage, 0, size);
    }
    OwnedBytes(const unsigned char* bytes, std::size_t size) : OwnedBytes(size) {
        if (size != 0) std::memcpy(storage, bytes, size);
    }
    OwnedBytes(const OwnedBytes& other) : OwnedBytes(other.storage, other.length) {}
    OwnedBytes(OwnedBytes&& other) noexcept
        : storage(std::exchange(other.storage, nullptr)), length(std::exchange(other.length, 0)), huge(other.huge) {}
    OwnedBytes& operator=(OwnedBytes other) noexcept {
        std::swap(storage, other.storage);
        std::swap(length, other.length);
        std::swap(huge, other.huge);
        return *this;
    }
    ~OwnedBytes() {
        if (huge) {
            deleteHugeBlock(storage);
        } else {
            ::operator delete(storage);
        }
    }

    const unsigned char* data() const { return storage; }
    unsigned char* data() { return storage; }
    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }

private:
    unsigned char* storage = nullptr;
    std::size_t length = 0;
    bool huge = false;
};

}  // namespace quorvel::detail

#endif
