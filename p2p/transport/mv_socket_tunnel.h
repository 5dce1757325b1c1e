// Relay tunnels: the frame that carries every packet to and from a relay,
// the interface through which the TCP driver drives its tunnels, and what
// both tunnel kinds share: a connection leg (socket, output queue of whole
// frames and heads, input buffer), the reader of HTTP heads and the frame
// reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/transport/mv_addr.h"
#include "p2p/transport/mv_buf.h"
#include "p2p/transport/mv_socket_driv.h"

// Tunnel frame header (big-endian fields), followed by `len` payload bytes.
struct MV_TUNNEL_FRAME {
  uint8_t len[2];
  uint8_t type;
  uint8_t zero;
  uint8_t ip[16];  // the 16 address bytes of MV_ADDR
  uint8_t port[2];
  uint8_t port2[2];
};
static_assert(sizeof(MV_TUNNEL_FRAME) == 24);
static_assert(offsetof(MV_TUNNEL_FRAME, type) == 2);
static_assert(offsetof(MV_TUNNEL_FRAME, zero) == 3);
static_assert(offsetof(MV_TUNNEL_FRAME, ip) == 4);
static_assert(offsetof(MV_TUNNEL_FRAME, port) == 20);
static_assert(offsetof(MV_TUNNEL_FRAME, port2) == 22);

constexpr uint32_t MV_TUNNEL_HEADER_SIZE = 24;
constexpr uint32_t MV_TUNNEL_PAYLOAD_MAX = 2048;  // larger frames are dropped
constexpr uint32_t MV_TUNNEL_PAYLOAD_MIN = 4;     // smaller data frames are dropped
constexpr uint32_t MV_TUNNEL_FRAME_MAX = MV_TUNNEL_HEADER_SIZE + MV_TUNNEL_PAYLOAD_MAX;

// Frame types.
constexpr uint8_t MV_TUNNEL_TO_V4 = 0;
constexpr uint8_t MV_TUNNEL_FROM_V4 = 1;
constexpr uint8_t MV_TUNNEL_TO_V6 = 2;
constexpr uint8_t MV_TUNNEL_FROM_V6 = 3;
constexpr uint8_t MV_TUNNEL_ASK_V4 = 4;
constexpr uint8_t MV_TUNNEL_ADDR_V4 = 5;
constexpr uint8_t MV_TUNNEL_ASK_V6 = 6;
constexpr uint8_t MV_TUNNEL_ADDR_V6 = 7;

// Receive results (low 16 bits) and the "another frame is buffered" bit.
constexpr uint32_t MV_TUNNEL_RECV_FAILED = 0;
constexpr uint32_t MV_TUNNEL_RECV_NOTHING = 1;
constexpr uint32_t MV_TUNNEL_RECV_DATA_V4 = 2;
constexpr uint32_t MV_TUNNEL_RECV_DATA_V6 = 3;
constexpr uint32_t MV_TUNNEL_RECV_ADDR_V4 = 4;
constexpr uint32_t MV_TUNNEL_RECV_ADDR_V6 = 5;
constexpr uint32_t MV_TUNNEL_RECV_MORE = 0x10000;

constexpr uint32_t MV_TUNNEL_STREAM_BUF = 32768;
constexpr uint32_t MV_TUNNEL_REQUEST_BUF = 1024;
constexpr uint32_t MV_TUNNEL_HEAD_LINE_MAX = 256;  // status and cookie lines are shorter

void mvTunnelFrameWrite(uint8_t* out, uint32_t len, uint8_t type, const MV_ADDR* peer);
void mvTunnelFrameRead(const uint8_t* in, uint32_t* len, uint8_t* type, MV_ADDR* peer);

// What an HTTP head (a proxy's answer or the relay's GET response) says.
struct MV_TUNNEL_HEAD {
  uint32_t length;     // bytes of the head, the blank line included
  uint32_t hasStatus;  // a status line ("HTTP/...") was found
  uint32_t statusOk;   // its code begins with "200"
  uint32_t hasCookie;  // an "mvRelay-Cookie:" line was found
  uint32_t cookieOk;   // ... holding ':' and '/'
  uint32_t cookie1;
  uint32_t cookie2;
};

// Reads the head at the start of text; 1 when its blank line is there, 0 when
// more bytes are needed.
uint32_t mvTunnelHeadParse(const uint8_t* text, uint32_t len, MV_TUNNEL_HEAD* head);

// Host text of a relay for request lines: "a.b.c.d:port" or
// "[X:X:X:X:X:X:X:X]:port". 1 when it fits.
uint32_t mvTunnelHostText(const MV_ADDR* relay, char* out, uint32_t size);

// Timing and buffer constants of the tunnels; tests shrink them.
struct MVTunnelTiming {
  uint32_t readySec = 10;     // connected, but no proxy answer or no frame from the relay: give up
  int sendBuf = 65536;        // socket send buffer
  int recvBuf = 131072;       // socket receive buffer (IPv4)
  uint32_t outQueue = 65536;  // bytes of whole frames and heads waiting to go out
};

// Starts a non-blocking TCP connection to target (send and receive buffers,
// TCP_NODELAY, IPV6_V6ONLY on IPv6). The socket, or -1.
int mvTunnelSockConnect(const MV_ADDR* target, const MVTunnelTiming& timing);

// One tunnel kind. Every operation takes the tunnel's own lock. The driver
// calls everything on the select thread but Send, GetAddr and
// TakeWriteRequest, which come from the threads that send and query.
class IMVSocketTunnel {
 public:
  virtual uint32_t Open(const MV_ADDR* relay) = 0;
  virtual void Close() = 0;
  // A connection of leg uLeg completed (or failed: then 0, and the next
  // Receive on it fails). 1 once every leg is connected.
  virtual uint32_t Connected(MV_SOCK_FD socket, uint32_t leg) = 0;
  // Frames pBuf's payload for peer. The payload's length when the whole frame
  // was taken; 0 when nothing was (not ready, no room, too long).
  virtual int32_t Send(MV_BUF* buf, const MV_ADDR* peer) = 0;
  // Result code above; buf then points into the tunnel's buffers until the
  // next Receive.
  virtual uint32_t Receive(MV_BUF* buf, MV_ADDR* from, MV_SOCK_FD socket, uint32_t leg) = 0;
  virtual uint32_t GetAddr(uint32_t kind, MV_ADDR* addr) = 0;
  virtual uint32_t GetSocket(MV_SOCK_FD* out, uint32_t* count) = 0;
  // About once a second with the driver's second count. 0 when a connected
  // tunnel gave up waiting for its proxy or relay.
  virtual uint32_t TimerProc(uint32_t seconds) = 0;

  // Sends what waits on leg's socket (on writability). 0 when the leg failed.
  virtual uint32_t Flush(MV_SOCK_FD socket, uint32_t leg) = 0;
  // What the select thread must watch on socket: MV_SEL_READ, plus
  // MV_SEL_WRITE while it connects or output waits.
  virtual uint32_t Interest(MV_SOCK_FD socket) = 0;
  // Once after output began to wait with nobody watching for writability:
  // 1 with the socket and leg to watch.
  virtual uint32_t TakeWriteRequest(MV_SOCK_FD* socket, uint32_t* leg) = 0;
  // 1 once the relay has answered (a frame arrived) after the handshake.
  virtual uint32_t Answered() = 0;
  virtual void SetTiming(const MVTunnelTiming& timing) = 0;

  virtual ~IMVSocketTunnel() = default;
};

// The WebSocket kind: listed, without function.
class CMVSocketTunnelWebSock final : public IMVSocketTunnel {
 public:
  uint32_t Open(const MV_ADDR*) override { return 0; }
  void Close() override {}
  uint32_t Connected(MV_SOCK_FD, uint32_t) override { return 0; }
  int32_t Send(MV_BUF*, const MV_ADDR*) override { return 0; }
  uint32_t Receive(MV_BUF*, MV_ADDR*, MV_SOCK_FD, uint32_t) override { return 0; }
  uint32_t GetAddr(uint32_t, MV_ADDR*) override { return 0; }
  uint32_t GetSocket(MV_SOCK_FD*, uint32_t*) override { return 0; }
  uint32_t TimerProc(uint32_t) override { return 1; }
  uint32_t Flush(MV_SOCK_FD, uint32_t) override { return 0; }
  uint32_t Interest(MV_SOCK_FD) override { return 0; }
  uint32_t TakeWriteRequest(MV_SOCK_FD*, uint32_t*) override { return 0; }
  uint32_t Answered() override { return 0; }
  void SetTiming(const MVTunnelTiming&) override {}
};

constexpr uint32_t MV_LEG_FAILED = 0;
constexpr uint32_t MV_LEG_CONNECTED = 1;
constexpr uint32_t MV_LEG_CONNECTING = 2;

// One TCP connection of a tunnel. Not locked: its tunnel locks around it.
class CMVTunnelLeg {
 public:
  CMVTunnelLeg() = default;
  ~CMVTunnelLeg() { Close(); }
  CMVTunnelLeg(const CMVTunnelLeg&) = delete;
  CMVTunnelLeg& operator=(const CMVTunnelLeg&) = delete;

  // Allocates the buffers and starts the connection. 1/0.
  uint32_t Open(const MV_ADDR* target, const MVTunnelTiming& timing);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  MV_SOCK_FD Socket() const { return static_cast<MV_SOCK_FD>(m_fd); }
  bool Is(MV_SOCK_FD socket) const { return m_fd >= 0 && static_cast<MV_SOCK_FD>(m_fd) == socket; }
  // The connect's outcome (SO_ERROR): MV_LEG_CONNECTED, MV_LEG_FAILED (the
  // leg is broken) or MV_LEG_CONNECTING.
  uint32_t CheckConnected();
  bool Broken() const { return m_broken; }

  // Queues a + b whole, then sends what it can. 1 queued; 0 no room (nothing
  // queued); -1 the connection failed.
  int32_t Put(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb);
  // Sends what waits. 0 when the connection failed.
  uint32_t Flush();
  bool Waiting() const { return m_outLen > m_outHead; }
  uint32_t TakeWriteRequest();
  void WriteWatched(bool watched) { m_writeAsked = watched; }

  // Reads a head into the input buffer: -1 failure (closed, error, no room),
  // 0 incomplete, 1 complete (then taken out; what follows stays).
  int32_t ReadHead(MV_TUNNEL_HEAD* head, const char* cls, const char* step);
  // Reads up to 2048 bytes and forgets them. 0 when closed or failed.
  uint32_t Discard();
  // The frame reader: the result code of IMVSocketTunnel::Receive; data
  // frames in out and from, address frames in from.
  uint32_t ReadFrame(MV_BUF* out, MV_ADDR* from, uint8_t* type, const char* cls);
  // A whole frame is held already.
  bool FrameHeld() const;

 private:
  // recv into the free room. >0 bytes, 0 would block, -1 closed or failed.
  int32_t Fill(const char* cls);
  void Tidy();
  // Applies a pending skip of a dropped frame to what is held.
  void SkipHeld();

  int m_fd = -1;
  bool m_broken = false;
  bool m_writeAsked = false;
  std::vector<uint8_t> m_out;
  uint32_t m_outHead = 0;
  uint32_t m_outLen = 0;
  std::vector<uint8_t> m_in;  // stream buffer
  uint32_t m_inPos = 0;
  uint32_t m_inLen = 0;
  uint32_t m_skip = 0;  // bytes of a dropped frame still to come
  std::vector<uint8_t> m_align;
};
