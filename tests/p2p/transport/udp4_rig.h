// A UDP4 driver on the scripted network with a socket process that records
// what the driver reports, for the driver's unit tests.
#pragma once
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_udp4.h"
#include "tests/support/fake_net_io.h"
#include "tests/support/ipv4_addr.h"

namespace udp4test {

inline MV_ADDR A(const char* ip, uint16_t port) { return brisca::test::Ipv4Addr(ip, port); }

inline MV_UDP4_ADDR U(const char* ip, uint16_t port) { return mvUdp4FromAddr(A(ip, port)); }

inline bool Same(const MV_ADDR& a, const MV_ADDR& b) { return a.ip[3] == b.ip[3] && a.port == b.port; }

class RecordingProc final : public IMVSocketProc {
 public:
  struct Post {
    uint32_t target, code, p1, p2;
  };
  struct Recv {
    MV_ADDR from;
    std::vector<uint8_t> bytes;
  };
  void OnAddrUpdate(uint32_t, const MV_ADDR* addr, uint32_t) override {
    // A null address is stored as a zero one; updateNull at the same index tells a real zero
    // address from a null.
    updates.push_back(addr != nullptr ? *addr : MV_ADDR{});
    updateNull.push_back(addr == nullptr);
  }
  void RegisterSocket(uint32_t, MV_SOCK_FD socket, uint32_t flags, uint32_t) override {
    registered.push_back({static_cast<int>(socket), flags});
  }
  uint32_t Receive(uint32_t, const MV_ADDR* from, MV_BUF* d, uint32_t) override {
    recvs.push_back(Recv{*from, std::vector<uint8_t>(d->data + d->offset, d->data + d->offset + d->length)});
    return receiveAnswer;
  }
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, MV_ADDR*) override { return 0; }
  uint32_t PostMessage(uint32_t target, uint32_t code, uint32_t p1, uint32_t p2) override {
    // Nothing runs here: the message waits until Rig::Pump() hands it back to the driver, so it
    // takes effect only then.
    posts.push_back(Post{target, code, p1, p2});
    return 1;
  }
  void OnConnect(uint32_t, const MV_ADDR* peer, uint32_t action) override {
    connects.push_back({*peer, action});
  }

  std::vector<MV_ADDR> updates;
  std::vector<bool> updateNull;
  std::vector<std::pair<int, uint32_t>> registered;
  std::vector<Recv> recvs;
  std::vector<Post> posts;
  std::vector<std::pair<MV_ADDR, uint32_t>> connects;
  uint32_t receiveAnswer = 0;
};

// The driver, its scripted network and process; a client behind a NAT with
// a public server unless told otherwise.
struct Rig {
  explicit Rig(uint32_t server = 0, MV_ADDR own = A("192.168.1.10", 0), MV_ADDR svr = A("203.0.113.1", 7000),
               uint32_t size = 32) {
    drv.Initialize(&proc, server, size, 0);
    drv.SetOwnAddr(&own);
    if (server == 0) drv.SetSvrAddr(&svr);
    this->svr = svr;
  }
  bool Enable() {
    if (drv.Enable(0, 1) != 1) return false;
    fd = proc.registered.empty() ? -1 : proc.registered.back().first;
    Pump();
    return fd >= 0;
  }
  // Runs the loop-back messages the driver posted to itself.
  void Pump() {
    // The list is moved out first because MessageProc() may post again, which would grow the
    // vector being walked. Such new messages wait for the next Pump(), and those for other targets
    // are dropped.
    auto posts = std::move(proc.posts);
    proc.posts.clear();
    for (auto& p : posts) {
      if (p.target == MV_ADDR_TYPE_UDP4) drv.MessageProc(p.code, p.p1, p.p2);
    }
  }
  void Deliver(const MV_ADDR& from, std::vector<uint8_t> bytes) {
    net.Inject(fd, from, std::move(bytes));
    drv.SelectProc(static_cast<MV_SOCK_FD>(fd), MV_SEL_READ, 0, tick);
    Pump();
  }
  void Seconds(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      // Goes in steps of 1000 instead of one jump: Seconds(3) from tick 5000 calls the timer with
      // 6000, 7000 and 8000. Messages posted meanwhile stay queued, as there is no Pump() here.
      tick += 1000;
      drv.TimerProc(tick);
    }
  }
  // Datagrams of that action sent since the last call, oldest first.
  std::vector<brisca::test::FakeSent> Take(uint8_t action) {
    for (auto& s : net.TakeSent()) kept.push_back(std::move(s));
    std::vector<brisca::test::FakeSent> out, rest;
    // Byte 1 of a datagram is its action. The others go back to kept, so taking one action doesn't
    // lose the rest: a later Take() for another action still finds datagrams sent before this
    // call.
    for (auto& s : kept) (s.bytes.size() > 1 && s.bytes[1] == action ? out : rest).push_back(std::move(s));
    kept = std::move(rest);
    return out;
  }

  brisca::test::FakeNetIo net;
  RecordingProc proc;
  // Declared after net and proc, so it's destroyed before them and can still use both while it
  // shuts down.
  CMVSocketUDP4 drv{&net};
  MV_ADDR svr{};
  int fd = -1;
  uint32_t tick = 5000;
  std::vector<brisca::test::FakeSent> kept;
};

inline void PutAddr(std::vector<uint8_t>& b, size_t at, const MV_ADDR& a) {
  mvUdp4PutAddr(b.data() + at, mvUdp4FromAddr(a));
}

// A LoopReply: the public address as seen, three proxies and, with 56
// bytes, the NAT block.
struct LoopReply {
  MV_ADDR seen{};
  MV_ADDR proxy[3]{};
  uint8_t flags = 0;
  uint16_t natType = 0;
  uint8_t natKeep = 0;
  uint8_t symmetRute = 0;
  uint32_t sameIp = 0;
  uint32_t portSpan = 0;
  size_t size = 56;
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(56, 0);
    mvUdp4PutHead(b.data(), MV_UDP4_ACT_LoopReply, flags);
    PutAddr(b, 4, seen);
    // At 8 bytes each, the proxies start at 20, 28 and 36 and end where natType begins at 44.
    for (int i = 0; i < 3; ++i) PutAddr(b, 20 + 8 * i, proxy[i]);
    mvPutBE16(b.data() + 44, natType);
    b[46] = natKeep;
    b[47] = symmetRute;
    // sameIp goes in as its bytes lie in memory, whereas portSpan below is written big-endian.
    std::memcpy(b.data() + 48, &sameIp, 4);
    mvPutBE32(b.data() + 52, portSpan);
    // The full 56 bytes are always built and then cut, so size 44 keeps the addresses and drops
    // the NAT block.
    b.resize(size);
    return b;
  }
};

inline std::vector<uint8_t> Packet(uint8_t action, size_t size) {
  std::vector<uint8_t> b(size, 0);
  // A size under 4 has no room for the head and gives plain zero bytes, which makes a truncated
  // datagram.
  if (size >= 4) mvUdp4PutHead(b.data(), action, 0);
  return b;
}

}  // namespace udp4test
