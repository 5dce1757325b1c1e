// What a relay or a proxy sends down a tunnel: the proxy's answer, the GET
// response head with its cookie, then frames, cut into segments at places
// the input chooses. The first byte picks the tunnel and whether a proxy is
// in the way; every further pair (length, bytes) is one segment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "p2p/transport/mv_socket_tunnel.h"
#include "p2p/transport/mv_socket_tunnel_http.h"
#include "p2p/transport/mv_socket_tunnel_tcp.h"
#include "p2p/transport/mv_sysnet.h"

namespace {

int g_listen = -1;
MV_ADDR g_addr{};
char g_text[32];

void Setup() {
  if (g_listen >= 0) return;
  g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(g_listen, 16);
  socklen_t len = sizeof a;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &len);
  g_addr.ip[3] = htonl(INADDR_LOOPBACK);
  g_addr.port = ntohs(a.sin_port);
  std::snprintf(g_text, sizeof g_text, "127.0.0.1:%u", g_addr.port);
}

bool Ready(MV_SOCK_FD fd, short ev, int ms) {
  pollfd p{static_cast<int>(fd), ev, 0};
  return poll(&p, 1, ms) == 1;
}

// Writes the input's segments to the far end `to` of the tunnel's first
// socket and hands every readable moment to Receive.
void Feed(IMVSocketTunnel& t, int to, const MV_SOCK_FD* fds, uint32_t count, const uint8_t* data, size_t size) {
  uint32_t sink = 0;
  size_t pos = 1;
  for (int segments = 0; pos < size && segments < 64; ++segments) {
    const size_t n = std::min<size_t>(1 + data[pos] * 8, size - pos - 1);
    ++pos;
    if (n == 0 || pos + n > size) break;
    if (send(to, data + pos, n, MSG_NOSIGNAL) <= 0) break;
    pos += n;
    for (int round = 0; round < 64 && Ready(fds[0], POLLIN, 0); ++round) {
      MV_BUF buf{};
      MV_ADDR from{};
      const uint32_t r = t.Receive(&buf, &from, fds[0], 0);
      if ((r & 0xFFFF) == MV_TUNNEL_RECV_FAILED) return;
      if ((r & 0xFFFF) == MV_TUNNEL_RECV_DATA_V4 || (r & 0xFFFF) == MV_TUNNEL_RECV_DATA_V6) {
        for (uint32_t i = 0; i < buf.length; ++i) sink += buf.data[i];
      }
      if (count == 2) t.Connected(fds[1], 1);
    }
  }
  if (sink == 0xFFFFFFFF) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup();
  const uint8_t mode = data[0] % 4;
  const bool http = (mode & 1) != 0;
  const bool proxy = (mode & 2) != 0;
  mvSysNetGet()->SetProxy(0, proxy ? 1 : 0, proxy ? g_text : "", "user", "secret");
  std::unique_ptr<IMVSocketTunnel> t;
  if (http) {
    t = std::make_unique<CMVSocketTunnelHTTP>();
  } else {
    t = std::make_unique<CMVSocketTunnelTCP>();
  }
  if (t->Open(&g_addr) == 0) return 0;
  MV_SOCK_FD fds[2];
  uint32_t count = 2;
  if (t->GetSocket(fds, &count) == 0) return 0;
  int far[2] = {-1, -1};
  for (uint32_t i = 0; i < count; ++i) {
    if (!Ready(static_cast<MV_SOCK_FD>(g_listen), POLLIN, 1000)) break;
    far[i] = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (Ready(fds[i], POLLOUT, 1000)) t->Connected(fds[i], i);
  }
  MV_ADDR got{};
  t->GetAddr(0, &got);
  // Input goes to the far end of the tunnel's first socket (the GET leg).
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(static_cast<int>(fds[0]), reinterpret_cast<sockaddr*>(&local), &len);
  int to = -1;
  for (int f : far) {
    sockaddr_in peer{};
    socklen_t l = sizeof peer;
    if (f >= 0 && getpeername(f, reinterpret_cast<sockaddr*>(&peer), &l) == 0 && peer.sin_port == local.sin_port)
      to = f;
  }
  if (to >= 0) Feed(*t, to, fds, count, data, size);
  t->Close();
  for (int f : far) {
    if (f >= 0) close(f);
  }
  return 0;
}
