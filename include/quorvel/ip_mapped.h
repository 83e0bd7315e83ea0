// IpMap::map's like, for servers whose worker processes share one table: a
// saved table mapped read-only from its file, checked as open checks it
// (header, sizes, checksum), its pages shared by every process that maps
// the same file. Apart from ip.h, so that <sys/mman.h> reaches only those
// who ask for a mapping.
//
//   const quorvel::IpMap table = quorvel::mapIpTable("/var/lib/geo/city.ipmap");
//
// Replace the file by writing the new table beside it and renaming it over
// the old one (as `ipmap build` and `ipmap import` do, and as for an MMDB):
// the processes keep the table they mapped. A file rewritten or cut in
// place while mapped faults its readers (SIGBUS), as an MMDB's does; where
// that cannot be ruled out, IpMap::open reads the file whole instead.
#ifndef QUORVEL_IP_MAPPED_H
#define QUORVEL_IP_MAPPED_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/ip_mapped.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ip.h"

namespace quorvel {

// Throws std::system_error naming the path when it cannot be mapped, and
// FormatError (naming it) when its bytes are no table.
inline IpMap mapIpTable(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
        ::close(file);
        throw std::system_error(error, std::generic_category(), path);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* bytes = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    const int mapError = errno;
    ::close(file);
    if (bytes == MAP_FAILED) throw std::system_error(mapError, std::generic_category(), path);
    // The mapping lives as long as the table and its copies.
    std::shared_ptr<const void> mapping(bytes, [size](const void* at) {
        if (at) ::munmap(const_cast<void*>(at), size);
    });
    try {
        return IpMap::view(std::move(mapping), bytes, size);
    } catch (const FormatError& fault) {
        throw FormatError(fault.kind(), path + ": " + fault.what(), fault.offset());
    }
}

}  // namespace quorvel

#endif  // C++17 or later
#endif
