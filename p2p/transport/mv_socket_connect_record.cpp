/*
 * Converts the connect record between wire bytes and host form, field by field, taking each
 * position from offsetof on the wire struct; reader and writer must change together.
 */
#include "p2p/transport/mv_socket_connect_record.h"

#include <cstring>

#include "p2p/transport/mv_socket_packets.h"

namespace {

// The IP bytes are copied unswapped, while port and port2 are big-endian: bytes 0x1F 0x90 give
// 8080.
MV_ADDR ReadAddr(const uint8_t* p) {
  MV_ADDR a{};
  std::memcpy(a.ip, p, sizeof(a.ip));
  a.port = mvGetBE16(p + offsetof(SOCK_ACT_ADDR, port));
  a.port2 = mvGetBE16(p + offsetof(SOCK_ACT_ADDR, port2));
  return a;
}

void WriteAddr(const MV_ADDR& a, uint8_t* p) {
  std::memcpy(p, a.ip, sizeof(a.ip));
  mvPutBE16(p + offsetof(SOCK_ACT_ADDR, port), a.port);
  mvPutBE16(p + offsetof(SOCK_ACT_ADDR, port2), a.port2);
}

}  // namespace

MV_CNNT_RECORD mvCnntRead(const uint8_t* p) {
  MV_CNNT_RECORD r{};
  r.action = p[offsetof(SOCK_ACT, action)];
  r.flags = p[offsetof(SOCK_ACT, flags)];
  r.type = p[offsetof(SOCK_ACT, type)];
  r.srcMain = ReadAddr(p + offsetof(SOCK_ACT, AddrSrcMain));
  r.srcTunnel = ReadAddr(p + offsetof(SOCK_ACT, AddrSrcTunnel));
  r.dstMain = ReadAddr(p + offsetof(SOCK_ACT, AddrDstMain));
  r.dstTunnel = ReadAddr(p + offsetof(SOCK_ACT, AddrDstTunnel));
  return r;
}

void mvCnntWrite(const MV_CNNT_RECORD& r, uint8_t* out) {
  // With this byte all 84 are written (4 + 4 * 20), so the caller's buffer need not be cleared
  // first.
  out[0] = 0;
  out[offsetof(SOCK_ACT, action)] = r.action;
  out[offsetof(SOCK_ACT, flags)] = r.flags;
  out[offsetof(SOCK_ACT, type)] = r.type;
  WriteAddr(r.srcMain, out + offsetof(SOCK_ACT, AddrSrcMain));
  WriteAddr(r.srcTunnel, out + offsetof(SOCK_ACT, AddrSrcTunnel));
  WriteAddr(r.dstMain, out + offsetof(SOCK_ACT, AddrDstMain));
  WriteAddr(r.dstTunnel, out + offsetof(SOCK_ACT, AddrDstTunnel));
}
