#include "tests/support/fake_relay.h"

namespace brisca::test {

FakeRelay::FakeRelay(bool listenV6, const MV_ADDR* udpGateway, uint32_t ipv4)
    : relay_(MakeOptions(listenV6, udpGateway, ipv4)) {}

P2PRelay::Options FakeRelay::MakeOptions(bool listenV6, const MV_ADDR* udpGateway, uint32_t ipv4) {
  P2PRelay::Options o;
  o.ipv4 = ipv4;
  if (listenV6) o.ipv6 = in6addr_loopback;
  if (udpGateway != nullptr) o.udpGateway = *udpGateway;
  o.relayed = [](uint32_t n, const MV_ADDR&, MV_ADDR* v4, MV_ADDR* v6) {
    *v4 = RelayedV4(n);
    *v6 = RelayedV6(n);
  };
  o.keepHeads = true;
  return o;
}

// Only the low 8 bits of n enter the address, while the port keeps counting: n = 257 has last
// octet 1 like n = 1, but port 40257 instead of 40001.
MV_ADDR FakeRelay::RelayedV4(uint32_t n) {
  MV_ADDR a{};
  a.ip[3] = htonl(0xC0000200u | (n & 0xFF));
  a.port = static_cast<uint16_t>(40000 + n);
  return a;
}

MV_ADDR FakeRelay::RelayedV6(uint32_t n) {
  MV_ADDR a{};
  a.ip[0] = htonl(0x20010db8u);
  a.ip[3] = htonl(n);
  a.port = static_cast<uint16_t>(40000 + n);
  return a;
}

}  // namespace brisca::test
