// A file's bytes for reading where they lie: mapped on POSIX systems, read
// into memory elsewhere.
#ifndef QUORVEL_DETAIL_MAPPED_FILE_H
#define QUORVEL_DETAIL_MAPPED_FILE_H

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <cstdio>
#include <vector>
#endif

namespace quorvel::detail {

// Loads a whole file on construction and hands it out as a pointer and a length that stay valid
// while the object lives. On POSIX systems the constructor maps the file read-only and the
// destructor unmaps it; elsewhere a vector holds the contents. An empty file gives length 0, so
// check the size before reading through the pointer.
class MappedFile {
public:
    // Throws std::system_error naming the path when it cannot be read.
    explicit MappedFile(const std::string& path) {
#if defined(__unix__) || defined(__APPLE__)
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(path);
        struct stat status;
        if (::fstat(fd, &status) != 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            fail(path, error);
        }
        length = static_cast<std::size_t>(status.st_size);
        // mmap refuses a length of 0, so an empty file stays unmapped with bytes null, which also
        // makes the destructor skip munmap.
        if (length != 0) {
            void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
            if (at == MAP_FAILED) {
                const int error = errno;
                ::close(fd);
                fail(path, error);
            }
            // The mapping stays valid after the descriptor is closed below.
            bytes = static_cast<const unsigned char*>(at);
        }
        ::close(fd);
#else
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) fail(path);
        unsigned char chunk[1 << 16];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) != 0;)
            copy.insert(copy.end(), chunk, chunk + got);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        // fread need not set errno, so a fixed code is passed instead.
        if (failed) fail(path, EIO);
        bytes = copy.data();
        length = copy.size();
#endif
    }
    // A copy would share the mapping and unmap it twice.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
#if defined(__unix__) || defined(__APPLE__)
        if (bytes) ::munmap(const_cast<unsigned char*>(bytes), length);
#endif
    }

    const unsigned char* data() const { return bytes; }
    std::size_t size() const { return length; }

private:
    [[noreturn]] static void fail(const std::string& path, int error = errno) {
        throw std::system_error(error, std::generic_category(), path);
    }

    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
#if !(defined(__unix__) || defined(__APPLE__))
    std::vector<unsigned char> copy;
#endif
};

}  // namespace quorvel::detail

#endif
