// The socket process over real UDP on 127.0.0.1 with the plain-UDP test
// driver, a fake socket module above it and scripted raw-UDP peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_proc.h"
#include "tests/support/udp_test_driver.h"

namespace {

using brisca::test::Loopback4;
using brisca::test::UdpTestDriver;
using Bytes = std::vector<uint8_t>;

// Checks the socket process from both ends: real UDP sockets read what it sends, and a fake owner
// above it records what it hands up. A test builds a Rig, sets timings or scripted answers while
// nothing runs yet, calls Start, and then adds peers and exchanges packets. Datagrams from a
// RawPeer pass through the test driver and the process to FakeModule::RecvSwitch; session packets
// go from a Block through SockSend to RawPeer::Recv. Callbacks can arrive on the process's own
// thread, so the recorded lists sit behind mutexes and tests poll them with WaitFor. Some tests
// call Receive directly, in the driver's place, and need no waiting.
bool Same(const MV_ADDR& a, const MV_ADDR& b) { return std::memcmp(a.ip, b.ip, 16) == 0 && a.port == b.port; }

// Polls done every 2 ms until it holds or ms have passed. The condition is tested before the
// clock, so it runs at least once, and a result that came true during the last sleep still counts.
// It runs on the test's thread, so whatever it reads must be locked or atomic.
template <typename F>
bool WaitFor(F done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One packet as it came up to the owner. The address and bytes are copies, so a test can look at
// them after the callback's buffer is gone.
struct Got {
  MV_ADDR from;
  Bytes bytes;
  uint32_t handle;
};

// Records the process's calls for the test to read later. The getters return copies taken under
// the lock, so a test can walk a list while the select thread goes on adding to it.
class FakeModule final : public IMVSocketOwner {
 public:
  void RecvSwitch(const MV_ADDR* from, MV_BUF* packet, uint32_t handle) override {
    std::lock_guard<std::mutex> lock(m);
    // The packet starts at offset, not at the start of the buffer: for a relayed datagram this is
    // what shows that the relay header was taken off.
    const uint8_t* p = packet->data + packet->offset;
    packets.push_back(Got{*from, Bytes(p, p + packet->length), handle});
  }
  void SockEventConnect(uint32_t handle, uint32_t action) override {
    std::lock_guard<std::mutex> lock(m);
    connects.emplace_back(handle, action);
  }
  void SockEventAddrChange() override { ++addrChanges; }

  size_t PacketCount() {
    std::lock_guard<std::mutex> lock(m);
    return packets.size();
  }
  std::vector<Got> Packets() {
    std::lock_guard<std::mutex> lock(m);
    return packets;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Connects() {
    std::lock_guard<std::mutex> lock(m);
    return connects;
  }

  std::mutex m;
  std::vector<Got> packets;
  std::vector<std::pair<uint32_t, uint32_t>> connects;
  std::atomic<int> addrChanges{0};
};

// Stands in for the connect state machine: the main connection is up on type
// 0 with mainAddr, and a tried peer becomes reachable on reachType, seeing
// this node as `seen`.
class ScriptedConnect final : public IMVSocketConnect {
 public:
  explicit ScriptedConnect(CMVSocketProc& proc) : proc(proc) {}
  // Puts the main connection in place without any handshake. The type stays ENABLING until the
  // driver's address arrives through OnAddrUpdate, which makes it READY; a driver that refuses to
  // enable makes the whole call fail.
  uint32_t DrivEnable() override {
    proc.MainType() = MV_ADDR_TYPE_UDP4;
    proc.MainAddr() = mainAddr;
    MV_ADDR_TYPE_ENTRY* e = proc.TypeEntry(MV_ADDR_TYPE_UDP4);
    if (e->driver->Enable(MV_ADDR_TYPE_UDP4, 1) == 0) return 0;
    e->uStatus = MV_ADDR_STATUS_ENABLING;
    return 1;
  }
  uint32_t SockConnectTry(MV_PEER* peer) override {
    ++tries;
    // A try without a peer is counted and reported as done, but there is no entry to make
    // reachable.
    if (peer == nullptr) return 1;
    // The peer becomes reachable within this call. A test sees that by polling the entry's
    // uAddrType, which is why Rig::PeerType reads it under the process lock.
    peer->uAddrType = reachType;
    peer->addrDst = peer->addrMain;
    peer->addrSeen = seen;
    return 1;
  }
  uint32_t SockConnectTimer(MV_PEER*) override { return 1; }
  void SockConnectFast(uint32_t type, const MV_ADDR* peerMain, const MV_ADDR* to, uint32_t) override {
    std::lock_guard<std::mutex> lock(m);
    fast.push_back({type, *peerMain, *to});
  }
  void SockPeerReset(MV_PEER* peer) override {
    ++resets;
    // Makes the peer unreachable again, so a new try is needed before anything can be sent to it.
    peer->uAddrType = MV_ADDR_TYPE_NONE;
  }
  void ActSwitch(uint32_t, const MV_ADDR*, MV_BUF*) override { ++records; }
  uint32_t OnAddrUpdate(uint32_t type, const MV_ADDR* addr) override {
    MV_ADDR_TYPE_ENTRY* e = proc.TypeEntry(type);
    // A null address means that the type has lost its address: it goes to OFF and the last known
    // addr is left as it was.
    e->uStatus = addr != nullptr ? MV_ADDR_STATUS_READY : MV_ADDR_STATUS_OFF;
    if (addr != nullptr) e->addr = *addr;
    return 0;
  }
  void OnConnect(uint32_t, const MV_ADDR*, uint32_t) override {}

  struct Fast {
    uint32_t type;
    MV_ADDR main, to;
  };
  std::vector<Fast> Fasts() {
    std::lock_guard<std::mutex> lock(m);
    return fast;
  }

  CMVSocketProc& proc;
  uint32_t reachType = MV_ADDR_TYPE_UDP4;
  MV_ADDR mainAddr = Loopback4(40000);
  // Equal to mainAddr by default, in which case SockSend adds no relay header. A test that wants
  // the header must set another address here.
  MV_ADDR seen = Loopback4(40000);
  std::atomic<int> tries{0}, resets{0}, records{0};
  std::mutex m;
  std::vector<Fast> fast;
};

// A scripted peer: one raw UDP socket on 127.0.0.1.
class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sa is 0, so the kernel picks a free one; getsockname then reads it back for
    // addr_. Tests can therefore run side by side without agreeing on ports.
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = Loopback4(ntohs(sa.sin_port));
  }
  ~RawPeer() { close(fd_); }
  const MV_ADDR& addr() const { return addr_; }
  void Send(const MV_ADDR& to, const Bytes& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The IPv4 address sits in the last word of ip, already in network byte order, while port is
    // in host order and needs htons.
    sa.sin_addr.s_addr = to.ip[3];
    sa.sin_port = htons(to.port);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  // One datagram within ms; empty optional-like result when none.
  bool Recv(Bytes* out, int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    uint8_t buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    // Only a negative result is a failure: an empty datagram gives 0 and is returned as true with
    // empty bytes. Anything beyond the 4096 bytes of buf is cut off.
    if (n < 0) return false;
    out->assign(buf, buf + n);
    return true;
  }

 private:
  int fd_;
  MV_ADDR addr_;
};

// Builds a packet with 0 in byte 0, the action in byte 1 and fill in the rest. Pkt(6, 4, 0x77)
// gives 00 06 77 77. Lengths 0 and 1 are allowed and leave out the bytes that do not fit.
Bytes Pkt(uint8_t action, size_t len, uint8_t fill = 0x5A) {
  Bytes b(len, fill);
  if (len > 0) b[0] = 0;
  if (len > 1) b[1] = action;
  return b;
}

// Puts a 24-byte relay header naming who in front of inner, so a 28-byte packet becomes 52 bytes.
// Wrapping twice gives a header inside a header.
Bytes Wrap(const MV_ADDR& who, const Bytes& inner) {
  Bytes b(24);
  mvRelayHeaderWrite(b.data(), &who);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

// A session packet in a block-like buffer: 64 bytes of room in front.
struct Block {
  // With the default room, a 50-byte payload gives 178 bytes of memory, offset 64 and length 50.
  // The room is where SockSend can place a relay header without moving the payload. buf points
  // into mem, so a copied Block would still point at the memory of the first one.
  explicit Block(const Bytes& payload, uint32_t room = 64) : mem(room + payload.size() + 64) {
    std::memcpy(mem.data() + room, payload.data(), payload.size());
    buf = MV_BUF{mem.data(), room, static_cast<uint32_t>(mem.size()), static_cast<uint32_t>(payload.size()), 0};
  }
  Bytes mem;
  MV_BUF buf;
};

// Holds a process with its driver and its fake owner. The driver and the scripted connect are
// handed over to the process, and drv and connect are plain pointers kept for the test. module is
// declared before proc, so it is destroyed after it and is still there for callbacks made while
// the process goes down.
class Rig {
 public:
  explicit Rig(bool server, bool scripted = false) {
    auto d = std::make_unique<UdpTestDriver>(MV_ADDR_TYPE_UDP4);
    drv = d.get();
    proc.SetDriver(MV_DRIV_UDP4, std::move(d));
    if (scripted) {
      auto c = std::make_unique<ScriptedConnect>(proc);
      connect = c.get();
      proc.SetConnect(std::move(c));
    }
    init.uServer = server ? 1 : 0;
    init.uSockCount = 32;
    // ownAddr has port 0, so the real port is known only once the driver is bound; tests ask
    // DrvAddr for it after Start.
    if (server) proc.SetAddr(&ownAddr);
  }
  void Start() {
    ASSERT_EQ(1u, proc.Initialize(&init));
    // A client's drivers start only when a connect needs them.
    if (init.uServer == 0 && connect == nullptr) return;
    ASSERT_TRUE(drv->WaitAddress(2000));
    // The driver having an address is not enough: the process must have taken it over too, or a
    // test could read a main address with port 0. A failed ASSERT here leaves only Start, not the
    // calling test.
    ASSERT_TRUE(WaitFor([&] {
      MV_ADDR a{};
      proc.GetAddr(&a, MV_ADDR_IPV4);
      return a.port != 0;
    }));
  }
  MV_ADDR DrvAddr() { return drv->Address(); }
  uint32_t PeerType(MV_PEER* p) {
    std::lock_guard<std::recursive_mutex> lock(proc.Lock());
    return p->uAddrType;
  }
  // Waits until the select thread has handled what the test sent so far.
  // The marker is the last packet of the list once it is there.
  void Marker(RawPeer& from) {
    // The wait looks only at the last recorded packet. A second call with no packet in between
    // would be satisfied by the first marker and would prove nothing.
    const Bytes marker = Pkt(6, 4, 0x77);
    from.Send(DrvAddr(), marker);
    ASSERT_TRUE(WaitFor([&] {
      const auto pk = module.Packets();
      return !pk.empty() && pk.back().bytes == marker;
    }));
  }

  MV_ADDR ownAddr = Loopback4(0);
  FakeModule module;
  CMVSocketProc proc{&module};
  UdpTestDriver* drv = nullptr;
  ScriptedConnect* connect = nullptr;
  MV_SOCK_PROC_INIT init{};
};

TEST(SocketProc, ServerCarriesSessionPacketsBothWays) {
  Rig rig(true);
  rig.Start();
  MV_ADDR main{};
  rig.proc.GetAddr(&main, MV_ADDR_NONE);
  EXPECT_TRUE(Same(main, rig.DrvAddr())) << "a server's main address is its bound address";

  RawPeer peer, stranger;
  MV_PEER* entry = rig.proc.PeerAdd(&peer.addr(), 0x10005);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(MV_ADDR_TYPE_UDP4, rig.PeerType(entry)) << "a server treats every peer as reachable";
  // Adding the address again keeps the entry but replaces its handle: 0x20006 takes the place of
  // 0x10005, and later packets come up with the new one.
  EXPECT_EQ(entry, rig.proc.PeerAdd(&peer.addr(), 0x20006)) << "same address, same entry";
  EXPECT_EQ(0x20006u, entry->uSock);

  const Bytes payload = Pkt(5, 40, 0x31);
  Block blk(payload);
  // The return value is the number of bytes handed to the driver. 40 for a 40-byte payload means
  // that no 24-byte header was added, and the offset and length checks that follow show the block
  // unchanged.
  EXPECT_EQ(40, rig.proc.SockSend(entry, &blk.buf));
  EXPECT_EQ(64u, blk.buf.offset);
  EXPECT_EQ(40u, blk.buf.length);
  Bytes got;
  ASSERT_TRUE(peer.Recv(&got));
  EXPECT_EQ(payload, got) << "no relay header on the server path";

  const Bytes in = Pkt(5, 30, 0x42);
  peer.Send(rig.DrvAddr(), in);
  stranger.Send(rig.DrvAddr(), in);
  ASSERT_TRUE(WaitFor([&] { return rig.module.PacketCount() == 2; }));
  const auto pk = rig.module.Packets();
  // Two different sockets sent these, so the order of arrival is not fixed and each packet is
  // matched by its sender.
  for (const Got& g : pk) {
    EXPECT_EQ(in, g.bytes);
    if (Same(g.from, peer.addr())) {
      EXPECT_EQ(0x20006u, g.handle);
    } else {
      EXPECT_TRUE(Same(g.from, stranger.addr()));
      EXPECT_EQ(0u, g.handle) << "a sender without an entry comes up with handle 0";
    }
  }
}

TEST(SocketProc, HostileDatagramsNeverReachTheModule) {
  Rig rig(true);
  rig.Start();
  RawPeer peer;
  const MV_ADDR named = Loopback4(1234);
  const Bytes hostile[] = {
      Bytes{},
      Bytes{0},
      Bytes{0, 5, 0},
      Pkt(200, 40),
      Pkt(64, 24),
      Wrap(named, Pkt(5, 3)),
      Wrap(named, Pkt(140, 40)),
      Wrap(named, Wrap(named, Pkt(5, 30))),
      Pkt(72, 83),
      Wrap(named, Pkt(66, 83)),
  };
  // All ten go out from the same socket, ahead of the marker. When the marker is in the list the
  // process has already had them, so a list of exactly one packet shows that none came up. This
  // avoids a fixed sleep for something that must not happen.
  for (const Bytes& b : hostile) peer.Send(rig.DrvAddr(), b);
  rig.Marker(peer);
  const auto pk = rig.module.Packets();
  ASSERT_EQ(1u, pk.size());
  EXPECT_EQ(Pkt(6, 4, 0x77), pk[0].bytes);
}

TEST(SocketProc, RelayedPacketsAreAttributedToTheHeaderAddressOnlyFromItsOwnPath) {
  Rig rig(true);
  rig.Start();
  RawPeer a, b;
  const MV_ADDR x = Loopback4(4321);
  ASSERT_NE(nullptr, rig.proc.PeerAdd(&a.addr(), 0x30001));
  const Bytes inner = Pkt(5, 28, 0x21);
  b.Send(rig.DrvAddr(), Wrap(a.addr(), inner));  // foreign path for entry a: b's own
  // Waiting after each send fixes the order of the list, because a and b are separate sockets. The
  // checks by index below depend on it: 0 and 2 came over b's path, 1 over a's.
  ASSERT_TRUE(WaitFor([&] { return rig.module.PacketCount() == 1; }));
  a.Send(rig.DrvAddr(), Wrap(a.addr(), inner));  // a's own path: a's
  ASSERT_TRUE(WaitFor([&] { return rig.module.PacketCount() == 2; }));
  b.Send(rig.DrvAddr(), Wrap(x, inner));         // no entry: b's own
  ASSERT_TRUE(WaitFor([&] { return rig.module.PacketCount() == 3; }));
  const auto pk = rig.module.Packets();
  for (size_t i : {0u, 2u}) {
    EXPECT_TRUE(Same(pk[i].from, b.addr()));
    EXPECT_EQ(0u, pk[i].handle);
    // The header is taken off even when its address is not believed; only the sender and the
    // handle differ.
    EXPECT_EQ(inner, pk[i].bytes);
  }
  EXPECT_TRUE(Same(pk[1].from, a.addr()));
  EXPECT_EQ(0x30001u, pk[1].handle);
  EXPECT_EQ(inner, pk[1].bytes);
}

TEST(SocketProc, ClientUnreachablePeerIsNotSentToButHearsRelayedPacketsFromItsOwnPath) {
  Rig rig(false);
  rig.Start();
  const MV_ADDR far = Loopback4(5555);
  MV_PEER* entry = rig.proc.PeerAdd(&far, 0x40001);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(MV_ADDR_TYPE_NONE, rig.PeerType(entry));
  Block blk(Pkt(5, 40));
  // The client has no connection to this peer, so the send fails at once and the driver's count
  // stays at 0.
  EXPECT_EQ(-1, rig.proc.SockSend(entry, &blk.buf));
  EXPECT_EQ(0u, rig.drv->Sent());

  // Acting as the driver: a relayed packet names the entry only from the entry's own address.
  Bytes d = Wrap(far, Pkt(1, 140));
  MV_BUF buf{d.data(), 0, static_cast<uint32_t>(d.size()), static_cast<uint32_t>(d.size()), 0};
  const MV_ADDR src = Loopback4(6666);
  // These calls run on the test's own thread, so both packets are in the list when they return.
  // The datagram is 164 bytes, 24 of header and 140 of packet, and only the 140 come up.
  rig.proc.Receive(MV_ADDR_TYPE_UDP4, &src, &buf, 0);
  rig.proc.Receive(MV_ADDR_TYPE_UDP4, &far, &buf, 0);
  const auto pk = rig.module.Packets();
  ASSERT_EQ(2u, pk.size());
  EXPECT_TRUE(Same(pk[0].from, src));
  EXPECT_EQ(0u, pk[0].handle);
  EXPECT_TRUE(Same(pk[1].from, far));
  EXPECT_EQ(0x40001u, pk[1].handle);
  EXPECT_EQ(140u, pk[1].bytes.size());
}

TEST(SocketProc, ClientWrapsRelayHeaderOnceAndRestoresTheBlock) {
  Rig rig(false, true);
  rig.connect->seen = Loopback4(40001);  // the peer sees another address than the main one
  rig.Start();
  RawPeer peer;
  MV_PEER* entry = rig.proc.PeerAdd(&peer.addr(), 0x50001);
  ASSERT_NE(nullptr, entry);
  Block blk(Pkt(5, 50, 0x66));
  // This send fails but asks for a connect, which is answered on another thread. Only after the
  // wait below can a send succeed.
  EXPECT_EQ(-1, rig.proc.SockSend(entry, &blk.buf)) << "not reachable yet: asks for a connect";
  ASSERT_TRUE(WaitFor([&] { return rig.PeerType(entry) == MV_ADDR_TYPE_UDP4; }));

  Bytes expect(24);
  mvRelayHeaderWrite(expect.data(), &rig.connect->mainAddr);
  const Bytes payload = Pkt(5, 50, 0x66);
  expect.insert(expect.end(), payload.begin(), payload.end());
  // 74 is the 24-byte header plus the 50-byte payload. The block is sent twice because the header
  // is written into the room in front of the payload: if offset and length were not put back, the
  // second send would carry two headers or start at the wrong byte.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(74, rig.proc.SockSend(entry, &blk.buf));
    EXPECT_EQ(64u, blk.buf.offset);
    EXPECT_EQ(50u, blk.buf.length);
    Bytes got;
    ASSERT_TRUE(peer.Recv(&got));
    EXPECT_EQ(expect, got) << "send " << i;
  }
  // 10 bytes of room cannot take a 24-byte header. The send must fail and leave the offset at 10,
  // so the block is still usable.
  Block tight(payload, 10);
  EXPECT_EQ(-1, rig.proc.SockSend(entry, &tight.buf)) << "no room for the header";
  EXPECT_EQ(10u, tight.buf.offset);

  {
    std::lock_guard<std::recursive_mutex> lock(rig.proc.Lock());
    entry->addrSeen = rig.connect->mainAddr;
  }
  EXPECT_EQ(50, rig.proc.SockSend(entry, &blk.buf));
  Bytes got;
  ASSERT_TRUE(peer.Recv(&got));
  EXPECT_EQ(payload, got) << "seen as the main address: no header";
}

TEST(SocketProc, CtrlReconnectsAfterSixSilentSeconds) {
  Rig rig(false, true);
  rig.Start();
  const MV_ADDR far = Loopback4(7777);
  MV_PEER* entry = rig.proc.PeerAdd(&far, 0x60001);
  struct Case {
    uint32_t sendAhead;
    uint32_t code;
    uint32_t result;
    bool reset;
  };
  // sendAhead is how far the last send lies after the last receive, in seconds. With the last
  // receive at 1000, a send at 1005 changes nothing and one at 1006 resets the peer. Code 1
  // returns 0 and resets nothing, even at 100.
  const Case cases[] = {{5, 0, 1, false}, {6, 0, 1, true}, {100, 0, 1, true}, {100, 1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendAhead);
    {
      std::lock_guard<std::recursive_mutex> lock(rig.proc.Lock());
      // Set for every case, since a reset in the case before left the peer at NONE. The three
      // fields change under one lock, so the process never sees a mix of old and new.
      entry->uAddrType = MV_ADDR_TYPE_UDP4;
      entry->uLastRecv = 1000;
      entry->uLastSend = 1000 + c.sendAhead;
    }
    const int resets = rig.connect->resets.load();
    const int tries = rig.connect->tries.load();
    EXPECT_EQ(c.result, rig.proc.Ctrl(entry, c.code));
    // The reset happens inside Ctrl and can be checked straight away. The new connect is made
    // later on another thread, so the tries are waited for.
    EXPECT_EQ(resets + (c.reset ? 1 : 0), rig.connect->resets.load());
    if (c.reset) {
      EXPECT_TRUE(WaitFor([&] { return rig.connect->tries.load() > tries; })) << "a connect is asked for";
    }
  }
}

TEST(SocketProc, RememberedSendersAreBoundedAndAnsweredOnPeerAdd) {
  Rig rig(false, true);
  // Raised so far that no sender is forgotten for its age; only the limit on their number can push
  // one out.
  rig.proc.timing.strayAgeSec = 100000;
  rig.Start();
  // 100 senders without an entry, on ports 20000 to 20099. Adding a peer for the last one finds it
  // remembered and answers through SockConnectFast, while the first has already made way for later
  // ones.
  for (uint16_t i = 0; i < 100; ++i) {
    Bytes d = Pkt(1, 140);
    MV_BUF buf{d.data(), 0, static_cast<uint32_t>(d.size()), static_cast<uint32_t>(d.size()), 0};
    const MV_ADDR src = Loopback4(static_cast<uint16_t>(20000 + i));
    rig.proc.Receive(MV_ADDR_TYPE_UDP4, &src, &buf, 0);
  }
  const MV_ADDR oldest = Loopback4(20000);
  const MV_ADDR newest = Loopback4(20099);
  ASSERT_NE(nullptr, rig.proc.PeerAdd(&oldest, 0x70001));
  EXPECT_TRUE(rig.connect->Fasts().empty()) << "the oldest of 100 was replaced";
  ASSERT_NE(nullptr, rig.proc.PeerAdd(&newest, 0x70002));
  const auto f = rig.connect->Fasts();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ(MV_ADDR_TYPE_UDP4, f[0].type);
  EXPECT_TRUE(Same(f[0].main, newest));
  EXPECT_TRUE(Same(f[0].to, newest));
}

TEST(SocketProc, StaleRememberedSendersAreNotAnswered) {
  Rig rig(false, true);
  // A second of the process lasts 20 ms here and a sender is kept for 1 of them. Waiting until the
  // counter is 3 further on passes the limit in about 60 ms of real time.
  rig.proc.timing.secondMs = 20;
  rig.proc.timing.strayAgeSec = 1;
  rig.Start();
  const MV_ADDR who = Loopback4(21000);
  Bytes d = Pkt(1, 140);
  MV_BUF buf{d.data(), 0, static_cast<uint32_t>(d.size()), static_cast<uint32_t>(d.size()), 0};
  rig.proc.Receive(MV_ADDR_TYPE_UDP4, &who, &buf, 0);
  const uint32_t at = rig.proc.Second();
  ASSERT_TRUE(WaitFor([&] { return rig.proc.Second() >= at + 3; }));
  ASSERT_NE(nullptr, rig.proc.PeerAdd(&who, 0x70003));
  EXPECT_TRUE(rig.connect->Fasts().empty());
}

TEST(SocketProc, SelectTableHoldsSixteenSockets) {
  Rig rig(true);
  rig.Start();
  ASSERT_EQ(1u, rig.proc.SelectCount()) << "the driver's socket";
  std::vector<int> fds;
  // The driver holds one place, so 15 of these 20 fit and the last five are ignored.
  for (int i = 0; i < 20; ++i) fds.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (int fd : fds) rig.proc.RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fd), MV_SEL_READ, 0);
  EXPECT_EQ(16u, rig.proc.SelectCount()) << "the 17th and later are ignored";
  rig.proc.RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fds[0]), MV_SEL_WRITE, 9);
  EXPECT_EQ(16u, rig.proc.SelectCount()) << "an update adds nothing";
  // No events means removal, which frees one place. A type of NONE is refused even with that place
  // free; then fds[19], ignored earlier, takes it.
  rig.proc.RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fds[1]), 0, 0);
  EXPECT_EQ(15u, rig.proc.SelectCount());
  rig.proc.RegisterSocket(MV_ADDR_TYPE_NONE, static_cast<MV_SOCK_FD>(fds[19]), MV_SEL_READ, 0);
  EXPECT_EQ(15u, rig.proc.SelectCount()) << "type 6 is refused";
  rig.proc.RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fds[19]), MV_SEL_READ, 0);
  EXPECT_EQ(16u, rig.proc.SelectCount());
  // The driver still hears its datagrams with the full table.
  RawPeer peer;
  rig.Marker(peer);
  // Taken out before they are closed, so the table does not go on watching descriptor numbers that
  // the system may give to other files. Removing one that never got in does nothing.
  for (int fd : fds) rig.proc.RegisterSocket(MV_ADDR_TYPE_UDP4, static_cast<MV_SOCK_FD>(fd), 0, 0);
  for (int fd : fds) close(fd);
}

TEST(SocketProc, MessageSocketIgnoresOtherSenders) {
  Rig rig(true);
  rig.Start();
  RawPeer intruder;
  const MV_ADDR msgAddr = rig.proc.MessageAddr();
  // Builds the bytes of a message exactly as the struct lies in memory, so these datagrams differ
  // from the process's own messages only in their sender.
  auto msg = [](uint32_t target, uint32_t code, uint32_t p1, uint32_t p2) {
    const MV_SOCK_MSG m{target, code, p1, p2};
    Bytes b(sizeof(m));
    std::memcpy(b.data(), &m, sizeof(m));
    return b;
  };
  intruder.Send(msgAddr, msg(MV_SOCK_MSG_PROC, MV_SOCK_MSG_EVENT_CONNECT, 11, 1));
  intruder.Send(msgAddr, msg(MV_SOCK_MSG_PROC, MV_SOCK_MSG_STOP, 0, 0));
  // Gives the two foreign messages time to be handled before the real ones are posted. Had the
  // first been accepted, 11 would stand at the front of the list and the check for 22 would fail;
  // had the stop been obeyed, the marker at the end would not arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1u, rig.proc.PostMessage(MV_SOCK_MSG_PROC, MV_SOCK_MSG_EVENT_CONNECT, 22, 1));
  EXPECT_EQ(1u, rig.proc.PostMessage(MV_SOCK_MSG_PROC, MV_SOCK_MSG_EVENT_CONNECT_MAIN, 33, 1));
  ASSERT_TRUE(WaitFor([&] { return rig.module.Connects().size() == 2; }));
  const auto c = rig.module.Connects();
  EXPECT_EQ(22u, c[0].first);
  EXPECT_EQ(33u, c[1].first);
  rig.Marker(intruder);  // the select thread still runs
}

TEST(SocketProc, SecondTickDrivesDriversAndUdpProbe) {
  Rig rig(false, true);
  // With seconds of 10 ms and a probe every 2 of them, the test sees several ticks and probes in a
  // short time. All timings are set before Start.
  rig.proc.timing.secondMs = 10;
  rig.proc.timing.probeEverySec = 2;
  rig.proc.timing.probeBaseSec = 1;
  // The peer is reached over TCP, yet the probes below must reach its UDP socket: they test the
  // UDP path while the session uses another.
  rig.connect->reachType = MV_ADDR_TYPE_TCP4_V4;
  rig.Start();
  RawPeer peer;
  MV_PEER* entry = rig.proc.PeerAdd(&peer.addr(), 0x80001);
  Block blk(Pkt(5, 20));
  rig.proc.SockSend(entry, &blk.buf);  // asks for the connect
  ASSERT_TRUE(WaitFor([&] { return rig.PeerType(entry) == MV_ADDR_TYPE_TCP4_V4; }));
  for (int i = 0; i < 2; ++i) {
    Bytes got;
    ASSERT_TRUE(peer.Recv(&got));
    EXPECT_EQ(Bytes(4, 0), got) << "a 4-byte probe through the UDP4 driver";
  }
  // The tick goes on on another thread, so the probe count is read under the process lock.
  std::lock_guard<std::recursive_mutex> lock(rig.proc.Lock());
  EXPECT_GE(entry->uProbeCount, 2u);
  EXPECT_GT(rig.drv->TimerCalls(), 2u);
}

TEST(SocketProc, RelayListLookup) {
  Rig rig(false);
  rig.Start();
  MV_ADDR v6{};
  v6.ip[0] = htonl(0x20010db8);
  v6.ip[3] = htonl(1);
  const MV_RELAY relays[] = {
      {0, 10, Loopback4(1)}, {1, 10, Loopback4(2)}, {0, 10, v6}, {0, 10, Loopback4(4)}};
  ASSERT_EQ(1u, rig.proc.SetRelay(relays, 4));
  struct Case {
    uint32_t kind, start, type, result;
    uint16_t port;
  };
  // The result is the position in the list plus 1, or 0 for none, so it can serve as the next
  // start. {0, 1, 0} begins at position 1, passes the entry of type 1 and the IPv6 one, and finds
  // position 3, giving 4. Kind 1 picks the IPv6 entry, position 2, giving 3. A start at or past
  // the end gives 0.
  const Case cases[] = {{0, 0, 0, 1, 1}, {0, 1, 0, 4, 4}, {0, 0, 1, 2, 2}, {1, 0, 0, 3, 0},
                        {0, 4, 0, 0, 0}, {0, 99, 0, 0, 0}, {1, 0, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << "/" << c.start << "/" << c.type);
    MV_ADDR out{};
    EXPECT_EQ(c.result, rig.proc.OnGetRelay(c.kind, c.start, c.type, &out));
    if (c.result != 0 && c.kind == 0) {
      EXPECT_EQ(c.port, out.port);
    }
  }
  ASSERT_EQ(1u, rig.proc.SetRelay(nullptr, 0));
  MV_ADDR out{};
  EXPECT_EQ(0u, rig.proc.OnGetRelay(0, 0, 0, &out));

  Rig server(true);
  server.Start();
  EXPECT_EQ(1u, server.proc.SetRelay(relays, 4));
  EXPECT_EQ(0u, server.proc.OnGetRelay(0, 0, 0, &out)) << "a server keeps no relay list";
}

TEST(SocketProc, PeerFreeForgetsThePeerInItsDriver) {
  Rig rig(true);
  rig.Start();
  RawPeer peer;
  MV_PEER* entry = rig.proc.PeerAdd(&peer.addr(), 0x90001);
  // Starts at 7 so that the 0 checked below must have been written by the call.
  uint32_t through = 7;
  MV_ADDR main{}, local{}, remote{}, target{}, extra{};
  ASSERT_EQ(1u, rig.proc.GetPeerAddrInfo(entry, &through, &main, &local, &remote, &target, &extra));
  EXPECT_EQ(0u, through);
  EXPECT_TRUE(Same(main, peer.addr()));
  EXPECT_TRUE(Same(remote, peer.addr())) << "the destination when the driver gives none";
  rig.proc.PeerFree(entry);
  EXPECT_EQ(1u, rig.drv->DeleteSockCalls());
  peer.Send(rig.DrvAddr(), Pkt(5, 30));
  ASSERT_TRUE(WaitFor([&] { return rig.module.PacketCount() == 1; }));
  EXPECT_EQ(0u, rig.module.Packets()[0].handle) << "no entry after PeerFree";
}

TEST(SocketProc, CleanStopsAndInitializeStartsAgain) {
  Rig rig(true);
  rig.Start();
  RawPeer peer;
  MV_PEER* entry = rig.proc.PeerAdd(&peer.addr(), 0xA0001);
  ASSERT_NE(nullptr, entry);
  rig.proc.Clean();
  EXPECT_FALSE(rig.proc.Running());
  // After Clean, calls fail by their return value instead of blocking: no peer, no message, and an
  // empty select table. The old entry must not be used any more and is replaced after the restart.
  EXPECT_EQ(nullptr, rig.proc.PeerAdd(&peer.addr(), 0xA0002));
  EXPECT_EQ(0u, rig.proc.PostMessage(MV_SOCK_MSG_PROC, MV_SOCK_MSG_EVENT_CONNECT, 1, 1));
  EXPECT_EQ(0u, rig.proc.SelectCount());

  rig.Start();
  // The driver object outlives Clean and is enabled a second time, which is why the rig's drv
  // pointer can still be used.
  EXPECT_EQ(2u, rig.drv->Enables());
  entry = rig.proc.PeerAdd(&peer.addr(), 0xA0003);
  Block blk(Pkt(5, 33));
  EXPECT_EQ(33, rig.proc.SockSend(entry, &blk.buf));
  Bytes got;
  EXPECT_TRUE(peer.Recv(&got));
}

}  // namespace

namespace {

// The test driver's fault hooks, as the session tests use them.
TEST(UdpTestDriverFaults, DropDuplicateReorderAndDelay) {
  // Each case gets a rig of its own, so the driver's counters start from zero.
  struct Case {
    const char* what;
    brisca::test::UdpFaults faults;
    bool allArrive;
  };
  const Case cases[] = {
      {"drop half", {.dropRate = 0.5, .seed = 3}, false},
      {"duplicate all", {.duplicateRate = 1.0}, true},
      {"reorder", {.reorderRate = 0.3, .reorderHoldMs = 20, .seed = 5}, true},
      {"delay", {.delayMs = 15}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(true);
    rig.Start();
    RawPeer peer;
    MV_PEER* entry = rig.proc.PeerAdd(&peer.addr(), 0xB0001);
    rig.drv->SetFaults(c.faults);
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i) {
      Bytes p = Pkt(5, 8);
      // Byte 4 carries the send number, which shows the order of arrival; 100 packets fit in one
      // byte.
      p[4] = static_cast<uint8_t>(i);
      Block blk(p);
      EXPECT_EQ(8, rig.proc.SockSend(entry, &blk.buf)) << "the sender never sees a loss";
    }
    // What should arrive: 100 sent with every one duplicated makes 200, and with 40 dropped it
    // would be 60. The receive loop gives up after 2 silent seconds, so a missing datagram ends in
    // a failed count and not in a hang.
    const uint64_t expect = kCount - rig.drv->Dropped() + rig.drv->Duplicated();
    std::vector<int> order;
    Bytes got;
    while (order.size() < expect && peer.Recv(&got, 2000)) order.push_back(got[4]);
    EXPECT_EQ(expect, order.size());
    EXPECT_EQ(expect, rig.drv->Sent());
    if (c.allArrive) {
      EXPECT_EQ(0u, rig.drv->Dropped());
    }
    if (c.faults.dropRate > 0) {
      // Wide bounds around the expected 50: they show that the rate has an effect without
      // depending on the exact random sequence.
      EXPECT_GT(rig.drv->Dropped(), 10u);
      EXPECT_LT(rig.drv->Dropped(), 90u);
    }
    if (c.faults.duplicateRate > 0) {
      EXPECT_EQ(uint64_t(kCount), rig.drv->Duplicated());
    }
    if (c.faults.reorderRate > 0) {
      EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    }
  }
}

}  // namespace
