/*
 * Copies addresses between packet bytes, the driver's 8-byte IPv4 form and MV_ADDR, writes the
 * 4-byte packet head, and sorts IPv4 addresses by range. The ip stays in network order throughout,
 * while ports are swapped to host order on reading and back on writing.
 */
#include "p2p/transport/mv_socket_udp4_packets.h"

#include <arpa/inet.h>

#include <cstring>

#include "p2p/transport/mv_socket_packets.h"

void mvUdp4PutHead(uint8_t* p, uint8_t action, uint8_t flags) {
  p[0] = 0;
  p[1] = action;
  p[2] = flags;
  p[3] = 0;
}

void mvUdp4PutAddr(uint8_t* p, const MV_UDP4_ADDR& a) {
  std::memcpy(p, &a.ip, 4);
  mvPutBE16(p + 4, a.port);
  mvPutBE16(p + 6, a.port2);
}

MV_UDP4_ADDR mvUdp4GetAddr(const uint8_t* p) {
  MV_UDP4_ADDR a{};
  std::memcpy(&a.ip, p, 4);
  a.port = mvGetBE16(p + 4);
  a.port2 = mvGetBE16(p + 6);
  return a;
}

MV_UDP4_ADDR mvUdp4FromAddr(const MV_ADDR& a) { return MV_UDP4_ADDR{a.ip[3], a.port, a.port2}; }

MV_ADDR mvUdp4ToAddr(const MV_UDP4_ADDR& a) {
  MV_ADDR out{};
  out.ip[3] = a.ip;
  out.port = a.port;
  out.port2 = a.port2;
  return out;
}

bool mvIsPublicIPv4(uint32_t ip) {
  const uint32_t h = ntohl(ip);
  if (h == 0) return false;
  if ((h >> 24) == 10 || (h >> 24) == 127) return false;
  if ((h & 0xFFF00000u) == 0xAC100000u) return false;  // 172.16/12
  if ((h & 0xFFFF0000u) == 0xC0A80000u) return false;  // 192.168/16
  if ((h & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254/16
  return true;
}

bool mvIsSendableIPv4(uint32_t ip) {
  const uint32_t h = ntohl(ip);
  // The top four bits settle the upper limit: a first byte of 223 gives 13 and passes, 224 gives
  // 14 and fails.
  return (h >> 24) != 0 && (h >> 28) < 14;  // not 0/8, 224/4 or 240/4 (broadcast included)
}
