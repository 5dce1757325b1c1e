// Fakes around the socket module: a node that records events, a socket
// process that records what the module sends, and an in-memory network that
// carries packets between modules with loss, duplication and reordering.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_socket_port.h"

namespace sessiontest {

// A loopback address: on a little-endian host the last ip word holds the bytes 7F 00 00 01, which
// is 127.0.0.1. The rest is zero, so modules on the fake network differ by port alone.
inline MV_ADDR Addr(uint16_t port) {
  MV_ADDR a{};
  a.ip[3] = 0x0100007F;
  a.port = port;
  return a;
}

// Packs the last ip word above the low 16 bits that hold the port: Addr(7000) gives
// 0x0100007F1B58. The other ip words are left out, so two addresses that differ only there share
// one key.
inline uint64_t Key(const MV_ADDR& a) { return (uint64_t{a.ip[3]} << 16) | a.port; }

struct Ev {
  uint32_t code, prio, method, v1, v2, v3;
};

class FakeNode final : public IMVSocketNode {
 public:
  // Called outside the node's own lock; its result is the event's answer.
  std::function<uint32_t(const Ev&)> onEvent;

  void TimerTick(uint32_t) override { ++ticks; }
  uint32_t SockEvent(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2, uint32_t v3) override {
    const Ev ev{code, prio, method, v1, v2, v3};
    // The handler runs without mu held, so it may call Events() or block without stopping other
    // threads that record. onEvent itself is read without a lock and must be set before events can
    // arrive.
    const uint32_t taken = onEvent ? onEvent(ev) : 1;
    {
      std::lock_guard<std::mutex> guard(mu);
      events.push_back(ev);
    }
    cv.notify_all();  // after the handler, so a waiter sees what it did
    return taken;
  }
  std::vector<Ev> Events() {
    std::lock_guard<std::mutex> guard(mu);
    return events;
  }
  std::vector<Ev> Of(uint32_t code) {
    std::vector<Ev> out;
    for (const Ev& ev : Events()) {
      if (ev.code == code) out.push_back(ev);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mu);
    events.clear();
  }
  // Checks pred on every event and at least every 20 ms.
  bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // pred may read the events through Of() or Events(), which lock mu; std::mutex isn't
      // recursive, so it has to be free here.
      lock.unlock();
      const bool ok = pred();
      lock.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      // An event that arrives between pred and this wait has already sent its notify; the 20 ms
      // limit makes sure pred is tried again anyway.
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  std::atomic<uint32_t> ticks{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Ev> events;
};

// What an MV_PEER pointer from PeerTable really points to. The module may only pass such a pointer
// back; reading MV_PEER fields through it would read this struct's memory instead.
struct FakePeer {
  MV_ADDR addr;
  uint32_t sock;
  MV_ADDR target;
};

// Peer entries by address, shared by both fakes.
class PeerTable {
 public:
  MV_PEER* Add(const MV_ADDR* addr, uint32_t sock) {
    std::lock_guard<std::mutex> guard(mu_);
    // A known address keeps its record and only gets the new sock, so pointers given out before
    // stay the same. Nothing counts the calls: after two Adds for one address a single Free
    // removes the record.
    auto& slot = peers_[Key(*addr)];
    if (!slot) slot = std::make_unique<FakePeer>(FakePeer{*addr, 0, {}});
    slot->sock = sock;
    return reinterpret_cast<MV_PEER*>(slot.get());
  }
  void Free(MV_PEER* peer) {
    std::lock_guard<std::mutex> guard(mu_);
    peers_.erase(Key(reinterpret_cast<FakePeer*>(peer)->addr));
  }
  uint32_t Socket(const MV_ADDR* addr) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = peers_.find(Key(*addr));
    return it == peers_.end() ? 0 : it->second->sock;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mu_);
    return peers_.size();
  }
  static const FakePeer* Of(MV_PEER* peer) { return reinterpret_cast<FakePeer*>(peer); }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<FakePeer>> peers_;
};

class ProcBase : public IMVSessionProc {
 public:
  uint32_t Initialize(const MV_SOCK_PROC_INIT* init) override {
    server = init->uServer;
    running = true;
    return 1;
  }
  void Clean() override { running = false; }
  uint32_t Reset() override { return 1; }
  MV_PEER* PeerAdd(const MV_ADDR* addr, uint32_t sock) override { return peers.Add(addr, sock); }
  void PeerFree(MV_PEER* peer) override { peers.Free(peer); }
  uint32_t PeerSocket(const MV_ADDR* addr) override { return peers.Socket(addr); }
  uint32_t PeerSetAddr(MV_PEER*, const MV_ADDR*) override { return 1; }
  uint32_t SetSvrAddr(const MV_ADDR*) override { return 1; }
  uint32_t SetAddr(const MV_ADDR*) override { return 1; }
  uint32_t GetAddr(MV_ADDR* out, uint32_t) override {
    *out = MV_ADDR{};
    return 1;
  }
  uint32_t SetRelay(const MV_RELAY*, uint32_t) override { return 1; }
  uint32_t GetPeerAddrInfo(MV_PEER*, uint32_t*, MV_ADDR*, MV_ADDR*, MV_ADDR*, MV_ADDR*, MV_ADDR*) override {
    return 0;
  }
  uint32_t Ctrl(MV_PEER*, uint32_t) override {
    ++ctrls;
    return 1;
  }
  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  CMVSocketProc* Real() override { return nullptr; }

  PeerTable peers;
  std::atomic<bool> running{false};
  std::atomic<uint32_t> server{0};
  std::atomic<uint32_t> ctrls{0};
};

struct Sent {
  MV_ADDR to;
  std::vector<uint8_t> bytes;
  MV_SOCK_PACKET pkt;
};

// Records every packet; sends succeed unless failSends is set.
class RecordingProc final : public ProcBase {
 public:
  int32_t SockSend(MV_PEER* peer, MV_BUF* packet) override {
    Sent s{PeerTable::Of(peer)->addr,
           std::vector<uint8_t>(packet->data + packet->offset, packet->data + packet->offset + packet->length),
           {}};
    mvSockParse(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), &s.pkt);
    s.pkt.payload = nullptr;  // points into the module's buffer
    std::lock_guard<std::mutex> guard(mu);
    // Once a packet comes with less than 24 bytes of room in front, roomOk stays false for good;
    // Take() doesn't reset it.
    roomOk = roomOk && packet->offset >= 24;
    sent.push_back(std::move(s));
    return failSends ? -1 : static_cast<int32_t>(packet->length);
  }
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> guard(mu);
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }

  std::atomic<bool> failSends{false};
  bool roomOk = true;

 private:
  std::mutex mu;
  std::vector<Sent> sent;
};

// Packets between modules, delivered on a thread of its own like a select
// thread (never inside a module's lock).
class FakeNet {
 public:
  struct Faults {
    uint32_t dropPct = 0;
    uint32_t dupPct = 0;
    uint32_t jitterUs = 0;  // random delay per packet: reorders
  };

  class Endpoint final : public ProcBase {
   public:
    Endpoint(FakeNet* net, MV_ADDR self) : net_(net), self_(self) {}
    ~Endpoint() override { net_->Detach(this); }
    void SetOwner(IMVSocketOwner* owner) { owner_ = owner; }
    void Clean() override {
      // running goes false first so that Run() begins no new delivery here, then Quiesce() waits
      // out the current one. In the other order a delivery could start in between. Calling this
      // from inside a delivery would wait for itself forever.
      running = false;
      net_->Quiesce();
    }
    int32_t SockSend(MV_PEER* peer, MV_BUF* packet) override {
      if (!running) return -1;
      net_->Post(self_, PeerTable::Of(peer)->addr, packet->data + packet->offset, packet->length);
      return static_cast<int32_t>(packet->length);
    }
    MV_ADDR self_addr() const { return self_; }

   private:
    friend class FakeNet;
    FakeNet* net_;
    MV_ADDR self_;
    IMVSocketOwner* owner_ = nullptr;
  };

  explicit FakeNet(uint32_t seed = 1) : rng_(seed), thread_([this] { Run(); }) {}
  ~FakeNet() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      // Set under mu_, so Run() can't miss it between testing stop_ and going to sleep. Packets
      // still queued are discarded.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // A module at addr on this network.
  std::unique_ptr<CMVSocket> Make(uint16_t port) {
    auto endpoint = std::make_unique<Endpoint>(this, Addr(port));
    // The module takes ownership of the endpoint, so the raw pointer is taken before the move. The
    // owner is set before the endpoint enters the map, where Run() can find it.
    Endpoint* raw = endpoint.get();
    auto module = std::make_unique<CMVSocket>(std::move(endpoint));
    raw->SetOwner(module.get());
    std::lock_guard<std::mutex> guard(mu_);
    endpoints_[Key(raw->self_)] = raw;
    return module;
  }

  void SetFaults(const Faults& f) {
    std::lock_guard<std::mutex> guard(mu_);
    faults_ = f;
  }
  uint64_t Delivered() {
    std::lock_guard<std::mutex> guard(mu_);
    return delivered_;
  }

 private:
  struct Packet {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;
    MV_ADDR from, to;
    std::vector<uint8_t> bytes;
    // With std::greater the queue has the earliest time on top; seq breaks ties, so packets due at
    // the same instant leave in the order they were posted.
    bool operator>(const Packet& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void Post(const MV_ADDR& from, const MV_ADDR& to, const uint8_t* data, uint32_t len) {
    std::lock_guard<std::mutex> guard(mu_);
    std::uniform_int_distribution<uint32_t> pct(0, 99);
    // pct gives 0 to 99, so 0 never drops, 100 always does, and 30 drops on the draws 0 to 29.
    if (pct(rng_) < faults_.dropPct) return;
    const int copies = pct(rng_) < faults_.dupPct ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const uint32_t delay =
          faults_.jitterUs != 0 ? std::uniform_int_distribution<uint32_t>(0, faults_.jitterUs)(rng_) : 0;
      queue_.push(Packet{std::chrono::steady_clock::now() + std::chrono::microseconds(delay), seq_++, from, to,
                         std::vector<uint8_t>(data, data + len)});
    }
    cv_.notify_all();
  }

  void Detach(Endpoint* e) {
    std::unique_lock<std::mutex> guard(mu_);
    auto it = endpoints_.find(Key(e->self_));
    // Make() on the same port replaces the map entry, so the entry is removed only if it's still
    // this endpoint's.
    if (it != endpoints_.end() && it->second == e) endpoints_.erase(it);
    cv_.wait(guard, [&] { return delivering_ != e; });
  }

  // Waits until no delivery is under way (to a module being cleaned).
  void Quiesce() {
    std::unique_lock<std::mutex> guard(mu_);
    cv_.wait(guard, [&] { return delivering_ == nullptr; });
  }

  void Run() {
    std::unique_lock<std::mutex> guard(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(guard);
        continue;
      }
      const auto at = queue_.top().at;
      if (at > std::chrono::steady_clock::now()) {
        // A newly posted packet also ends this wait, and the loop then looks at the top again,
        // since the new one may be due sooner.
        cv_.wait_until(guard, at);
        continue;
      }
      Packet p = queue_.top();
      queue_.pop();
      auto it = endpoints_.find(Key(p.to));
      if (it == endpoints_.end() || !it->second->running || it->second->owner_ == nullptr) continue;
      Endpoint* e = it->second;
      // Marked before mu_ is released, so Detach() and Quiesce() see the delivery. The lock can't
      // be held across RecvSwitch(), as a module that answers at once calls Post(), which locks
      // mu_.
      delivering_ = e;
      guard.unlock();
      // The packet starts 64 bytes into a fresh buffer, which leaves free room in front of it: 100
      // bytes of data make a buffer of 164.
      std::vector<uint8_t> space(64 + p.bytes.size());
      std::memcpy(space.data() + 64, p.bytes.data(), p.bytes.size());
      MV_BUF buf{space.data(), 64, static_cast<uint32_t>(space.size()), static_cast<uint32_t>(p.bytes.size()), 0};
      e->owner_->RecvSwitch(&p.from, &buf, e->PeerSocket(&p.from));
      guard.lock();
      delivering_ = nullptr;
      ++delivered_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::mt19937 rng_;
  Faults faults_;
  std::priority_queue<Packet, std::vector<Packet>, std::greater<Packet>> queue_;
  std::map<uint64_t, Endpoint*> endpoints_;
  Endpoint* delivering_ = nullptr;
  uint64_t seq_ = 0;
  uint64_t delivered_ = 0;
  bool stop_ = false;
  // Must stay last: members are built in this order, and Run() starts using the ones above as soon
  // as the thread exists.
  std::thread thread_;
};

}  // namespace sessiontest
