// Local address selection: the address of the interface through which the
// system would send to a remote address.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace brisca {

// IPv4 local address (network byte order) toward remote (network byte order
// address and port). A connected UDP socket's bound name first; when the
// system has no route, the address of an interface whose own network holds
// remote. nullopt when neither gives one.
std::optional<in_addr> LocalAddressToward(const in_addr& remote, in_port_t port);

// The same for IPv6.
std::optional<in6_addr> LocalAddressToward(const in6_addr& remote, in_port_t port);

}  // namespace brisca
