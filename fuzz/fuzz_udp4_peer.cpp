// Sequences of UDP4 control packets between peers into a client that knows
// its public address and into a server with clients, with sends and seconds
// in between, so that replies meet the holes and records that requests made.
// Input: records {op, sender, length, bytes...}; op bit 0..1: 0 datagram to
// the client, 1 datagram to the server, 2 a send from the client to the
// sender, 3 seconds pass (length of them). A datagram from anyone but the
// server makes the client send to third addresses (not the server) only with
// time-to-live 4,
// and the server sends only to the sender and to clients it knows.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/udp4_net.h"
#include "p2p/transport/mv_socket_udp4.h"

namespace {

using fuzzrig::Ipv4Addr;

using fuzzrig::Sent;

const MV_ADDR kServer = Ipv4Addr("203.0.113.1", 7000);
const MV_ADDR kSenders[8] = {kServer,
                             Ipv4Addr("198.51.100.20", 1),
                             Ipv4Addr("198.51.100.30", 6000),
                             Ipv4Addr("192.0.2.9", 9),
                             Ipv4Addr("198.51.100.7", 31000),  // behind the client's own NAT
                             Ipv4Addr("192.168.1.20", 4000),
                             Ipv4Addr("10.0.0.9", 5000),
                             Ipv4Addr("198.51.100.20", 2)};

class Proc final : public IMVSocketProc {
 public:
  void OnAddrUpdate(uint32_t, const MV_ADDR*, uint32_t) override {}
  void RegisterSocket(uint32_t, MV_SOCK_FD, uint32_t, uint32_t) override {}
  uint32_t Receive(uint32_t, const MV_ADDR*, MV_BUF* d, uint32_t) override {
    if (d->offset > d->size || d->length > d->size - d->offset) std::abort();
    return 1;
  }
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, MV_ADDR*) override { return 0; }
  uint32_t PostMessage(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
  void OnConnect(uint32_t, const MV_ADDR*, uint32_t) override {}
};

bool SameAddr(const MV_ADDR& a, const MV_ADDR& b) { return a.ip[3] == b.ip[3] && a.port == b.port; }

struct Node {
  Node(uint32_t server, const char* own) : net(own, true), drv(&net) {
    drv.Initialize(&proc, server, 64, 0);
    const MV_ADDR o = Ipv4Addr(own, 40000);
    drv.SetOwnAddr(&o);
    if (server == 0) drv.SetSvrAddr(&kServer);
    drv.Enable(0, 1);
  }
  void Deliver(const MV_ADDR& from, const uint8_t* p, size_t n) {
    net.next.assign(p, p + n);
    net.from = from;
    net.sent.clear();
    drv.SelectProc(10, MV_SEL_READ, 0, tick);
  }
  fuzzrig::DatagramNet net;
  Proc proc;
  CMVSocketUDP4 drv;
  uint32_t tick = 1000;
};

std::vector<uint8_t> LoopReply() {
  std::vector<uint8_t> b(56, 0);
  b[1] = 130;
  const MV_ADDR pub = Ipv4Addr("198.51.100.7", 30000);
  std::memcpy(b.data() + 4, &pub.ip[3], 4);
  b[8] = static_cast<uint8_t>(pub.port >> 8);
  b[9] = static_cast<uint8_t>(pub.port);
  b[45] = 2;  // a cone NAT
  b[46] = 30;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  Node client(0, "192.168.1.10"), server(1, "203.0.113.1");
  const std::vector<uint8_t> loop = LoopReply();
  client.Deliver(kServer, loop.data(), loop.size());
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t op = data[i] & 3;
    const MV_ADDR& from = kSenders[data[i + 1] & 7];
    const size_t len = data[i + 2];
    i += 3;
    const size_t n = std::min(len, size - i);
    const uint8_t* p = data + i;
    i += n;
    if (op == 0) {
      client.Deliver(from, p, n);
      if (!SameAddr(from, kServer)) {
        for (const Sent& s : client.net.sent) {
          if (!SameAddr(s.to, from) && !SameAddr(s.to, kServer) && s.ttl != 4) std::abort();
        }
      }
    } else if (op == 1) {
      server.Deliver(from, p, n);
      for (const Sent& s : server.net.sent) {
        if (!SameAddr(s.to, from) && server.drv.ClientSeen(&s.to, 120) == 0) std::abort();
      }
    } else if (op == 2) {
      uint8_t buf[64] = {};
      buf[13] = 5;
      MV_BUF b{buf, 12, sizeof(buf), 20, 0};
      client.drv.Send(&from, &b, (len & 1) != 0 ? &kServer : nullptr, len & 2);
      MV_ADDR a1, a2, a3;
      uint32_t through;
      client.drv.GetPeerInfo(&from, &through, &a1, &a2, &a3);
    } else {
      for (size_t k = 0; k < (len & 0x7F); ++k) {
        client.drv.TimerProc(client.tick += 1000);
        server.drv.TimerProc(server.tick += 1000);
      }
    }
  }
  return 0;
}
