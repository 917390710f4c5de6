/*
 * Tells whether a socket address would lead back to one of this process's own listening endpoints.
 * set_own_listeners replaces a shared list, and reaches_own_listener turns a raw sockaddr into an
 * endpoint, then compares it with a copy of that list, port first and address second. Both
 * addresses go through plain(), so an IPv4-mapped IPv6 address equals its IPv4 form. Until the
 * list is set it is empty and nothing matches.
 */
#include "gf/client/own_address.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <mutex>

namespace gf::client {

namespace asio = boost::asio;

namespace {

// A function-local static is built on first use, so a call during static initialisation elsewhere
// still finds a usable mutex.
std::mutex& guard() {
    static std::mutex m;
    return m;
}

std::vector<asio::ip::tcp::endpoint>& listeners() {
    static std::vector<asio::ip::tcp::endpoint> v;
    return v;
}

asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Whether `a` is an address of this machine: loopback, unspecified (a
// connection to 0.0.0.0 reaches the local host) or one of its interfaces'.
bool local(const asio::ip::address& a) {
    if (a.is_loopback() || a.is_unspecified()) return true;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, the address counts as not local.
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // getifaddrs leaves ifa_addr null for an interface without an address.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            found = a.is_v4() && a.to_v4().to_uint() == ntohl(in->sin_addr.s_addr);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
            found = a.is_v6() && a.to_v6().to_bytes() == bytes;
        }
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

void set_own_listeners(std::vector<asio::ip::tcp::endpoint> endpoints) {
    std::lock_guard lock(guard());
    listeners() = std::move(endpoints);
}

bool reaches_own_listener(const sockaddr* addr, socklen_t len) {
    asio::ip::tcp::endpoint to;
    // The length is checked before the cast, so a short buffer is never read as a full address.
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        to = {asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
    } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
        to = {asio::ip::address_v6(bytes), ntohs(in6->sin6_port)};
    } else {
        return false;
    }
    const auto dest = plain(to.address());
    std::vector<asio::ip::tcp::endpoint> own;
    {
        // Copying the list keeps the lock short: local() may walk the interfaces without holding
        // it.
        std::lock_guard lock(guard());
        own = listeners();
    }
    for (const auto& l : own) {
        if (l.port() != to.port()) continue;
        const auto bound = plain(l.address());
        if (bound == dest) return true;
        // A listener on every address answers at any local one; a connection
        // to 0.0.0.0 or :: reaches a loopback listener too.
        if (bound.is_unspecified() && local(dest)) return true;
        if (dest.is_unspecified() && local(bound)) return true;
    }
    return false;
}

}  // namespace gf::client
