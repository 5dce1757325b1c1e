// What the socket module needs of its socket process. The real one is the
// embedded CMVSocketProc (mvSocketProcPort wraps it); tests put a fake in its
// place. The module calls every operation inside its own lock (module lock,
// then the process lock).
#pragma once
#include <cstdint>
#include <memory>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_buf.h"
#include "p2p/transport/mv_socket_proc.h"

class IMVSessionProc {
 public:
  virtual ~IMVSessionProc() = default;

  virtual uint32_t Initialize(const MV_SOCK_PROC_INIT* init) = 0;
  virtual void Clean() = 0;
  virtual uint32_t Reset() = 0;
  // Peer entry of addr bound to sockHandle (index << 16 | check); null on failure.
  virtual MV_PEER* PeerAdd(const MV_ADDR* addr, uint32_t sockHandle) = 0;
  virtual void PeerFree(MV_PEER* peer) = 0;
  // The socket handle bound to the peer entry of addr; 0 when none.
  virtual uint32_t PeerSocket(const MV_ADDR* addr) = 0;
  virtual uint32_t PeerSetAddr(MV_PEER* peer, const MV_ADDR* target) = 0;
  virtual uint32_t SetSvrAddr(const MV_ADDR* addr) = 0;
  virtual uint32_t SetAddr(const MV_ADDR* addr) = 0;
  virtual uint32_t GetAddr(MV_ADDR* out, uint32_t kind) = 0;
  virtual uint32_t SetRelay(const MV_RELAY* relays, uint32_t count) = 0;
  virtual uint32_t GetPeerAddrInfo(MV_PEER* peer, uint32_t* through, MV_ADDR* main, MV_ADDR* local,
                                   MV_ADDR* remote, MV_ADDR* target, MV_ADDR* extra) = 0;
  virtual uint32_t Ctrl(MV_PEER* peer, uint32_t code) = 0;
  // One session packet; offset and length are unchanged on return. > 0 sent.
  virtual int32_t SockSend(MV_PEER* peer, MV_BUF* packet) = 0;
  // The first operation of the driver of slot type (0 UDP4, 1 UDP6, 2 TCP).
  virtual uint32_t DrivRequest(uint32_t type, void* args) = 0;
  // The real process behind this port; null for a fake.
  virtual CMVSocketProc* Real() = 0;
};

// A port over a CMVSocketProc of its own that reports to owner.
std::unique_ptr<IMVSessionProc> mvSocketProcPort(IMVSocketOwner* owner);
