/*
 * Finds the local address to use toward a remote host. Both overloads first let the kernel's
 * routing decide, by connecting a UDP socket and reading its own name. If that fails or yields the
 * unspecified address, they search the interfaces for one whose network contains the remote. The
 * result is nullopt when neither way finds one.
 */
#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>

namespace brisca {
namespace {

// Connects a UDP socket (nothing is sent) and reads back the name it was bound to.
bool BoundNameToward(const sockaddr* remote, socklen_t len, sockaddr_storage* out) {
  int fd = ::socket(remote->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  // Connecting a datagram socket makes the kernel pick a route and with it a source address.
  if (::connect(fd, remote, len) == 0) {
    socklen_t outLen = sizeof(*out);
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(out), &outLen) == 0 &&
         out->ss_family == remote->sa_family;
  }
  ::close(fd);
  return ok;
}

// Compares only the bits set in the mask: with mask byte 240, 18 and 30 both give 16 and match,
// while 33 gives 32 and does not.
bool SameNetwork(const uint8_t* a, const uint8_t* b, const uint8_t* mask, size_t n) {
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
    any = any || mask[i] != 0;
  }
  // An all-zero mask would match every remote, so it counts as no match.
  return any;
}

// First up interface of the family whose network (address and mask) holds remote.
bool InterfaceHolding(int family, const void* remote, void* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // Ends through the found flag rather than a return, so the list is still freed below.
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // getifaddrs may list entries without an address, so the pointers are tested before sa_family
    // is read.
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || !(it->ifa_flags & IFF_UP)) continue;
    if (it->ifa_addr->sa_family != family) continue;
    if (family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      if (SameNetwork(reinterpret_cast<const uint8_t*>(&a->sin_addr), static_cast<const uint8_t*>(remote),
                      reinterpret_cast<const uint8_t*>(&m->sin_addr), 4)) {
        std::memcpy(out, &a->sin_addr, 4);
        found = true;
      }
    } else {
      // Any family but AF_INET is read as IPv6; the callers pass only these two.
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
      if (SameNetwork(reinterpret_cast<const uint8_t*>(&a->sin6_addr), static_cast<const uint8_t*>(remote),
                      reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16)) {
        std::memcpy(out, &a->sin6_addr, 16);
        found = true;
      }
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<in_addr> LocalAddressToward(const in_addr& remote, in_port_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = remote;
  // Stored as given, so the caller must pass the port in network byte order.
  sa.sin_port = port;
  // Large enough for either family's address.
  sockaddr_storage bound{};
  if (BoundNameToward(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), &bound)) {
    const in_addr local = reinterpret_cast<const sockaddr_in*>(&bound)->sin_addr;
    // The wildcard address names no interface, so the search below takes over.
    if (local.s_addr != htonl(INADDR_ANY)) return local;
  }
  in_addr local{};
  if (InterfaceHolding(AF_INET, &remote, &local)) return local;
  return std::nullopt;
}

// Same two steps as for IPv4, with 16-byte addresses.
std::optional<in6_addr> LocalAddressToward(const in6_addr& remote, in_port_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = remote;
  sa.sin6_port = port;
  sockaddr_storage bound{};
  if (BoundNameToward(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), &bound)) {
    const in6_addr local = reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_addr;
    if (!IN6_IS_ADDR_UNSPECIFIED(&local)) return local;
  }
  in6_addr local{};
  if (InterfaceHolding(AF_INET6, &remote, &local)) return local;
  return std::nullopt;
}

}  // namespace brisca
