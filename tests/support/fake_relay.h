// The relay for tests: brisca-p2p-relay's forwarding (tools/p2p_relay.h) on 127.0.0.1, or on
// the IPv4 address given (network order), and on ::1 with listenV6, on ports of the kernel's
// choice, with addresses a test can name:
// - Node N (from 1) has the relayed addresses 192.0.2.N:(40000 + N) and
//   [2001:db8::N]:(40000 + N).
// - With a UDP gateway addr (on 127.0.0.1 or ::1) the relay's UDP gateway is on (see
//   P2PRelay::Options::udpGateway).
// - The HTTP request heads seen are kept for the test's checks.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/transport/mv_addr.h"
#include "tools/p2p_relay.h"

namespace brisca::test {

class FakeRelay {
 public:
  explicit FakeRelay(bool listenV6 = false, const MV_ADDR* udpGateway = nullptr, uint32_t ipv4 = htonl(INADDR_LOOPBACK));

  uint16_t port() const { return relay_.port(); }
  uint16_t portV6() const { return relay_.portV6(); }
  MV_ADDR Address() const { return relay_.Address(); }
  // The relayed addresses of node n (from 1).
  static MV_ADDR RelayedV4(uint32_t n);
  static MV_ADDR RelayedV6(uint32_t n);

  void SetMute(bool mute) { relay_.SetMute(mute); }
  void ResetAll() { relay_.ResetAll(); }

  uint32_t Accepted() const { return relay_.Accepted(); }
  uint32_t Nodes() const { return relay_.Nodes(); }
  uint64_t Forwarded() const { return relay_.Forwarded(); }
  uint64_t ForwardedBytes() const { return relay_.ForwardedBytes(); }
  std::vector<std::string> Heads() { return relay_.Heads(); }

 private:
  static P2PRelay::Options MakeOptions(bool listenV6, const MV_ADDR* udpGateway, uint32_t ipv4);

  P2PRelay relay_;
};

}  // namespace brisca::test
