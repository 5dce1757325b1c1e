// How the UDP4 driver reaches peers and hands their packets up. No hole
// records are kept yet: every peer is sent to directly at the address given,
// and the hole sweep, keep-alive and proxy repeats have nothing to do.
#include <algorithm>

#include "p2p/transport/mv_socket_udp4.h"

uint32_t CMVSocketUDP4::HoleInit() {
  if (m_holeHash.buckets != nullptr) return 1;
  return mvHashAlloc(&m_holeHash, std::max<uint32_t>(m_size, 1));
}

void CMVSocketUDP4::HoleClean() { mvListInit(&m_holes); }

bool CMVSocketUDP4::HoleExists(const MV_UDP4_ADDR&) { return false; }

MV_UDP4_ROUTE CMVSocketUDP4::RoutePublic(const MV_UDP4_ADDR& to, const MV_ADDR*, uint32_t) {
  return MV_UDP4_ROUTE{to, MV_UDP4_ROUTE_SEND};
}

MV_UDP4_ROUTE CMVSocketUDP4::RoutePrivate(const MV_UDP4_ADDR& to, const MV_ADDR*) {
  return MV_UDP4_ROUTE{to, MV_UDP4_ROUTE_SEND};
}

void CMVSocketUDP4::HoleRepeatProxy() {}

void CMVSocketUDP4::HoleSweep() {}

void CMVSocketUDP4::HoleKeepAlive() {}

uint32_t CMVSocketUDP4::GetPeerInfo(const MV_ADDR*, uint32_t*, MV_ADDR*, MV_ADDR*, MV_ADDR*) { return 0; }

void CMVSocketUDP4::Tunnel(const MV_ADDR*, const MV_ADDR*, const MV_ADDR*) {}

void CMVSocketUDP4::DeleteSock(const MV_ADDR*) {}

void CMVSocketUDP4::ActDataTunnel(const uint8_t*, uint32_t len, const MV_UDP4_ADDR& from, Outbox& out) {
  constexpr uint32_t head = sizeof(MV_UDP4_PKT_TUNNEL);
  if (len - head < 4) return;
  RecvPath(from, head, len - head, out);
}

void CMVSocketUDP4::RecvPath(const MV_UDP4_ADDR& from, uint32_t offset, uint32_t length, Outbox& out) {
  out.recv = true;
  out.recvOffset = offset;
  out.recvLength = length;
  out.recvFrom = mvUdp4ToAddr(from);
}
