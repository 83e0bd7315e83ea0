// An address as the sockaddr that libmaxminddb's lookups take: what both IP
// races hand MMDB_lookup_sockaddr.
#ifndef QUORVEL_BENCH_SOCKET_ADDRESS_H
#define QUORVEL_BENCH_SOCKET_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <quorvel/ip_address.h>

inline sockaddr_storage socketAddress(const quorvel::IpAddress& address) {
    sockaddr_storage storage{};
    const auto bytes = address.bytes();
    if (address.isV4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, bytes.data(), 4);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, bytes.data(), 16);
    }
    return storage;
}

#endif
