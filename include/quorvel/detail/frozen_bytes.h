// The bytes that an owning frozen set holds, on huge pages where the
// platform has them.
#ifndef QUORVEL_DETAIL_FROZEN_BYTES_H
#define QUORVEL_DETAIL_FROZEN_BYTES_H

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "huge_pages.h"

namespace quorvel::detail {

// The bytes that an owning frozen set holds. Large ones take whole huge
// pages where the platform has them, since a lookup in a large set is
// otherwise a TLB miss or two; the memory is the same.
class FrozenBytes {
public:
    FrozenBytes() = default;
    // `size` zero bytes, for a writer to fill.
    explicit FrozenBytes(std::size_t size) : length(size) {
        if (size == 0) return;
        huge = wantsHugePages(size);
        storage = static_cast<unsigned char*>(huge ? newHugeBlock(size) : ::operator new(size));
        std::memset(storage, 0, size);
    }
    FrozenBytes(const unsigned char* bytes, std::size_t size) : FrozenBytes(size) {
        if (size != 0) std::memcpy(storage, bytes, size);
    }
    FrozenBytes(const FrozenBytes& other) : FrozenBytes(other.storage, other.length) {}
    FrozenBytes(FrozenBytes&& other) noexcept
        : storage(std::exchange(other.storage, nullptr)), length(std::exchange(other.length, 0)), huge(other.huge) {}
    FrozenBytes& operator=(FrozenBytes other) noexcept {
        std::swap(storage, other.storage);
        std::swap(length, other.length);
        std::swap(huge, other.huge);
        return *this;
    }
    ~FrozenBytes() {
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
