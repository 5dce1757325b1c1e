// Session nodes for the relay and UDP6 tests: a socket module with its real
// socket process and drivers, a node that records events and reads what
// arrives, and a connect stand-in that makes peers reachable on the type
// whose own address the driver reported.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_tcp.h"
#include "p2p/transport/mv_sysnet.h"
#include "tests/p2p/transport/session_fakes.h"
#include "tests/p2p/transport/socket_node.h"

namespace relaytest {

// Client side: the driver of `type` is enabled at start; its reported own
// address becomes the main address; a peer is reachable on that type as soon
// as the main address is known. Stands in for the connect state machine.
class RelayConnect final : public IMVSocketConnect {
 public:
  RelayConnect(CMVSocketProc& proc, uint32_t type) : proc_(proc), type_(type) {}
  uint32_t DrivEnable() override {
    proc_.MainType() = MV_ADDR_TYPE_NONE;
    proc_.MainAddr() = MV_ADDR{};
    MV_ADDR_TYPE_ENTRY* e = proc_.TypeEntry(type_);
    if (e->driver->Enable(type_, 1) == 0) return 0;
    e->uStatus = MV_ADDR_STATUS_ENABLING;
    return 1;
  }
  uint32_t SockConnectTry(MV_PEER* peer) override {
    if (peer == nullptr) return 1;
    if (proc_.MainType() >= MV_ADDR_TYPES) return 0;
    peer->uAddrType = proc_.MainType();
    peer->uAddrTrying = MV_ADDR_TYPE_NONE;
    peer->addrDst = peer->addrMain;
    peer->addrSeen = proc_.MainAddr();
    return 1;
  }
  uint32_t SockConnectTimer(MV_PEER* peer) override { return peer == nullptr ? 1 : SockConnectTry(peer); }
  void SockConnectFast(uint32_t type, const MV_ADDR* peerMain, const MV_ADDR*, uint32_t) override {
    MV_PEER* peer = proc_.PeerSearch(peerMain);
    if (peer != nullptr && type == proc_.MainType()) SockConnectTry(peer);
  }
  void SockPeerReset(MV_PEER* peer) override { peer->uAddrType = MV_ADDR_TYPE_NONE; }
  void ActSwitch(uint32_t, const MV_ADDR*, MV_BUF*) override {}
  uint32_t OnAddrUpdate(uint32_t type, const MV_ADDR* addr) override {
    MV_ADDR_TYPE_ENTRY* e = proc_.TypeEntry(type);
    if (e == nullptr) return 0;
    ++updates;
    if (addr == nullptr) {
      ++drops;
      e->addr = MV_ADDR{};
      if (proc_.MainType() == type) {
        proc_.MainType() = MV_ADDR_TYPE_NONE;
        proc_.MainAddr() = MV_ADDR{};
      }
      return 0;
    }
    e->addr = *addr;
    e->uStatus = MV_ADDR_STATUS_READY;
    proc_.MainType() = type;
    proc_.MainAddr() = *addr;
    return 0;
  }
  void OnConnect(uint32_t, const MV_ADDR*, uint32_t) override {}

  std::atomic<uint32_t> updates{0};
  std::atomic<uint32_t> drops{0};

 private:
  CMVSocketProc& proc_;
  const uint32_t type_;
};

// The process-wide proxy setting for the length of a test.
class ProxySetting {
 public:
  ProxySetting(const std::string& address, const std::string& user, const std::string& password) {
    mvSysNetGet()->SetProxy(0, 1, address.c_str(), user.c_str(), password.c_str());
  }
  ~ProxySetting() { mvSysNetGet()->SetProxy(0, 0, "", "", ""); }
};

inline bool Same(const MV_ADDR& a, const MV_ADDR& b) { return std::memcmp(a.ip, b.ip, 16) == 0 && a.port == b.port; }

template <typename F>
bool WaitFor(F done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One node: the module, its node fake, and what arrived per priority.
struct Node {
  // server 0: a client using RelayConnect on `type`; server 1: the module's
  // own basic connect (UDP types).
  Node(uint32_t server, uint32_t type, uint16_t ring = 0) {
    CMVSocketProc* proc = sock.Proc();
    proc->timing.secondMs = 100;
    if (server == 0) {
      auto c = std::make_unique<RelayConnect>(*proc, type);
      connect = c.get();
      proc->SetConnect(std::move(c));
    }
    tcp = static_cast<CMVSocketTCP*>(proc->Driver(MV_DRIV_TCP));
    // 2 s for a loaded machine to finish a handshake through a proxy.
    tcp->timing.tunnel.readySec = 20;
    MV_SOCK_PARAM param{};
    param.usServer = static_cast<uint16_t>(server);
    for (auto& r : param.usSendRing) r = ring;
    for (auto& r : param.usRecvRing) r = ring;
    sockettest::Configure(sock, node, param, nullptr);
    node.onEvent = [this](const sessiontest::Ev& ev) { return OnEvent(ev); };
  }
  ~Node() { sock.Clean(); }

  bool Start(const char* name) { return sock.Initialize() == 1 && sock.SetSelfName(name) == 1; }

  // The main address (kind 2) or a driver's own address (kind 0/1), once known.
  MV_ADDR WaitAddr(uint32_t kind, int ms) {
    MV_ADDR a{};
    WaitFor(
        [&] {
          sock.GetAddr(&a, kind);
          return mvAddrType(&a) != MV_ADDR_NONE;
        },
        ms);
    return a;
  }

  int32_t Send(uint32_t prio, std::vector<uint8_t>& message) {
    return sockettest::SendOn(sock, index.load(), prio, message);
  }

  uint32_t OnEvent(const sessiontest::Ev& ev) {
    if (ev.code == MV_SOCK_EVENT_REQUEST) {
      index = sock.Add(nullptr, ev.v3, 2);
    } else if (ev.code == MV_SOCK_EVENT_RECEIVE) {
      sockettest::ReceiveAll(sock, index.load(), ev.prio, 64 * 1280, [&](uint32_t prio, const uint8_t* data, int32_t n) {
        std::lock_guard<std::mutex> guard(mu);
        received[prio].emplace_back(data, data + n);
        receivedBytes += static_cast<uint64_t>(n);
      });
    }
    return 1;
  }
  size_t Count(uint32_t prio) {
    std::lock_guard<std::mutex> guard(mu);
    return received[prio].size();
  }
  uint64_t Bytes() {
    std::lock_guard<std::mutex> guard(mu);
    return receivedBytes;
  }

  sessiontest::FakeNode node;
  CMVSocket sock;
  RelayConnect* connect = nullptr;
  CMVSocketTCP* tcp = nullptr;
  std::atomic<int32_t> index{-1};
  std::mutex mu;
  std::array<std::vector<std::vector<uint8_t>>, 4> received;
  uint64_t receivedBytes = 0;
};

using sockettest::Ticks;

}  // namespace relaytest
