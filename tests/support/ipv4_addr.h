// An IPv4 socket-module address from dotted text and a port.
#pragma once
#include <arpa/inet.h>

#include <cstdint>

#include "p2p/transport/mv_addr.h"

namespace brisca::test {

inline MV_ADDR Ipv4Addr(const char* ip, uint16_t port) {
  MV_ADDR a{};
  inet_pton(AF_INET, ip, &a.ip[3]);
  a.port = port;
  return a;
}

}  // namespace brisca::test
