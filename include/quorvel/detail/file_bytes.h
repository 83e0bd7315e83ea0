// A file's bytes, read whole into memory the reader owns: a table opened
// from a file never depends on the file again, which another process may
// cut, grow or replace while the table is used (a mapped file cut under its
// reader faults it). It is read to its end, whatever its size said, so that
// a file that changed while read gives bytes that the table's own checks
// refuse: a length that disagrees, a checksum that fails.
#ifndef QUORVEL_DETAIL_FILE_BYTES_H
#define QUORVEL_DETAIL_FILE_BYTES_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "owned_bytes.h"

namespace quorvel::detail {

class FileBytes {
public:
    // Throws std::system_error naming the path when it cannot be read, and
    // std::bad_alloc when memory refuses its bytes.
    explicit FileBytes(const std::string& path) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) fail(path, errno);
        // A folder opens as a file here and fails at its first read, and its
        // size means nothing: it is refused before that size is taken for
        // room to read into. A file that can be read from its start again
        // reads that byte again; a pipe keeps it.
        const int first = std::fgetc(file);
        if (first == EOF && std::ferror(file)) {
            const int error = errno != 0 ? errno : EIO;
            std::fclose(file);
            fail(path, error);
        }
        try {
            std::size_t capacity = sizeOf(file);
            if (first != EOF && std::ftell(file) != 0) {
                std::clearerr(file);
                if (capacity == 0) capacity = grow(path, capacity);
                bytes.data()[length++] = static_cast<unsigned char>(first);
            }
            for (;;) {
                if (capacity == length) {
                    // Full: more only if the file goes on.
                    const int next = std::fgetc(file);
                    if (next == EOF) break;
                    capacity = grow(path, capacity);
                    bytes.data()[length++] = static_cast<unsigned char>(next);
                }
                const std::size_t got = std::fread(bytes.data() + length, 1, capacity - length, file);
                length += got;
                if (got == 0) break;
            }
        } catch (...) {
            std::fclose(file);
            throw;
        }
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) fail(path, EIO);
    }

    const unsigned char* data() const { return bytes.data(); }
    std::size_t size() const { return length; }

private:
    [[noreturn]] static void fail(const std::string& path, int error) {
        throw std::system_error(error, std::generic_category(), path);
    }

    // The size the file says it has, as room to read into; a file that says
    // nothing (a pipe) starts with none.
    std::size_t sizeOf(std::FILE* file) {
        std::size_t size = 0;
        if (std::fseek(file, 0, SEEK_END) == 0) {
            const long end = std::ftell(file);
            if (end > 0) size = static_cast<std::size_t>(end);
        }
        std::clearerr(file);
        std::rewind(file);
        if (size != 0) bytes = OwnedBytes(size);
        return size;
    }

    // Room for more: the file is longer than it said, or said nothing.
    std::size_t grow(const std::string& path, std::size_t capacity) {
        if (capacity > static_cast<std::size_t>(-1) / 2) fail(path, EFBIG);
        const std::size_t more = capacity < 65536 ? 65536 : 2 * capacity;
        OwnedBytes bigger(more);
        if (length != 0) std::memcpy(bigger.data(), bytes.data(), length);
        bytes = std::move(bigger);
        return more;
    }

    OwnedBytes bytes;
    std::size_t length = 0;
};

}  // namespace quorvel::detail

#endif
