// What the TCP and HTTP relay tunnels share around their own handshakes: the
// lock, the flags word, the proxy settings, the addresses the relay told,
// the legs and what drives them (write interest, flushing), framing of
// outgoing packets on the sending leg, address asks and the wait for the
// relay's first frame.
#pragma once
#include <cstdint>
#include <mutex>

#include "p2p/transport/mv_socket_tunnel.h"
#include "p2p/transport/mv_string.h"

constexpr uint32_t MV_TUNNEL_WANT_V4 = 0x10000;
constexpr uint32_t MV_TUNNEL_WANT_V6 = 0x20000;

// Overwrites a secret's bytes, then empties it.
void mvTunnelWipe(CMVStr& s);

// The flag bits and legs of one tunnel kind.
struct MVTunnelLayout {
  const char* cls;         // class name for traces
  uint32_t opened;         // set by Open
  uint32_t ready;          // the handshake is done: frames may go out
  uint32_t legCount;       // 1 or 2
  uint32_t connected[2];   // per leg: its connection completed
};

class CMVSocketTunnelBase : public IMVSocketTunnel {
 public:
  CMVSocketTunnelBase(const CMVSocketTunnelBase&) = delete;
  CMVSocketTunnelBase& operator=(const CMVSocketTunnelBase&) = delete;

  uint32_t Open(const MV_ADDR* relay) override;
  void Close() override;
  int32_t Send(MV_BUF* buf, const MV_ADDR* peer) override;
  uint32_t GetAddr(uint32_t kind, MV_ADDR* addr) override;
  uint32_t GetSocket(MV_SOCK_FD* out, uint32_t* count) override;
  uint32_t TimerProc(uint32_t seconds) override;
  uint32_t Flush(MV_SOCK_FD socket, uint32_t leg) override;
  uint32_t Interest(MV_SOCK_FD socket) override;
  uint32_t TakeWriteRequest(MV_SOCK_FD* socket, uint32_t* leg) override;
  uint32_t Answered() override;
  void SetTiming(const MVTunnelTiming& timing) override;

  uint32_t Flags();

 protected:
  // Legs 0 and 1 (the same leg for a one-leg kind); out is the leg that
  // frames and asks go out on.
  CMVSocketTunnelBase(const MVTunnelLayout& layout, CMVTunnelLeg& first, CMVTunnelLeg& second, CMVTunnelLeg& out);
  ~CMVSocketTunnelBase() override;

  // The handshake's next steps, under the lock. -1 when a connection failed.
  virtual int32_t Handshake() = 0;
  // Forgets what only the kind itself holds, under the lock (on Close).
  virtual void ResetKind() {}
  // Traced at the start of Send.
  virtual void TraceSend() {}

  CMVTunnelLeg& LegAt(uint32_t leg) { return *m_legs[leg]; }
  bool AllConnected() const;
  // Marks leg connected when socket is its socket and its connect succeeded;
  // then goes on with the handshake.
  void MarkConnected(MV_SOCK_FD socket, uint32_t leg);
  // The checks in front of every Receive on leg: MV_TUNNEL_RECV_NOTHING or
  // MV_TUNNEL_RECV_FAILED when the caller is done, 0 when leg is connected.
  uint32_t ReceiveCheck(MV_SOCK_FD socket, uint32_t leg);
  // -1 failure, 0 not complete, 1 done. note ends the trace of a sent request.
  int32_t SendPxyReq(uint32_t leg, uint32_t sentBit, uint32_t okBit, const char* note);
  int32_t RecvPxyResp(uint32_t leg, uint32_t okBit);
  void SendAsk(uint8_t type);
  // Sets the ready bit and asks for the addresses asked for before.
  void BecomeReady();
  // Reads a frame on leg, keeping the addresses the relay tells.
  uint32_t ReadFrame(uint32_t leg, MV_BUF* buf, MV_ADDR* from);

  std::mutex m_cs;
  uint32_t m_flags = 0;
  uint32_t m_proxy = 0;
  MV_ADDR m_addrProxy{};
  CMVStr m_user;
  CMVStr m_password;
  MV_ADDR m_relay{};

 private:
  const MVTunnelLayout m_layout;
  CMVTunnelLeg* m_legs[2];
  CMVTunnelLeg& m_out;
  MV_ADDR m_addrV4{};
  MV_ADDR m_addrV6{};
  MVTunnelTiming m_timing;
  uint32_t m_answered = 0;
  uint32_t m_waitSince = 0;  // seconds count when the wait for the relay began
  uint32_t m_waiting = 0;
};
