/*
 * Turns numeric host text into socket addresses and back, with inet_pton and getnameinfo.
 * NI_NUMERICHOST keeps the reverse step from looking up any name. fromNumericHost tries IPv4 first
 * and then IPv6, so text that parses as neither gives nothing.
 */
#include "platform/core/NetworkInformation.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace platform {

std::optional<SocketAddress> SocketAddress::fromNumericHost(const std::string& text) {
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        address.length = sizeof(sockaddr_in);
        return address;
    }
    // Starts the IPv6 attempt from an empty address, so nothing left by the IPv4 attempt stays in
    // the storage.
    address = SocketAddress{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// An address holding only a family, with a length that covers just the family field.
SocketAddress SocketAddress::ofFamily(int family) {
    SocketAddress address;
    address.storage.ss_family = static_cast<sa_family_t>(family);
    address.length = sizeof(sa_family_t);
    return address;
}

std::optional<std::string> numericHost(const SocketAddress& address) {
    // Linux addresses carry no length byte: the family gives it.
    socklen_t length = address.length;
    // The stored length is replaced by the family's full size, so an AF_INET address always passes
    // sizeof(sockaddr_in), 16 bytes on Linux, whatever length it was built with.
    if (address.family() == AF_INET) length = sizeof(sockaddr_in);
    if (address.family() == AF_INET6) length = sizeof(sockaddr_in6);
    char host[NI_MAXHOST];
    std::memset(host, 0, sizeof host);
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    // strnlen keeps the length within the buffer even if no terminator was written.
    return std::string(host, strnlen(host, sizeof host));
}

}  // namespace platform
