// Pieces the socket-module loopback tests share: reading and sending on a
// session, sessions kept by owner tag, and a faster timer for the modules.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "tests/p2p/transport/session_fakes.h"

namespace sockettest {

// Sets a module up for the loopback tests: no timer of its own (the tests
// tick it), param, the node and, when given, the own address.
inline void Configure(CMVSocket& sock, sessiontest::FakeNode& node, const MV_SOCK_PARAM& param,
                      const MV_ADDR* own) {
  sock.timing.tickMs = 0;
  sock.SetParam(&param);
  sock.SetNode(&node);
  if (own != nullptr) sock.SetAddr(own);
}

// Reads every message waiting on session index at prio, with a buffer of
// bufSize, and hands each to take(prio, data, length). No session: nothing.
template <typename F>
void ReceiveAll(CMVSocket& sock, int32_t index, uint32_t prio, size_t bufSize, F take) {
  if (index < 0) return;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    MV_SOCK_IO io{};
    io.uPrio = prio;
    io.uMethod = 65535;
    io.uSize = static_cast<uint32_t>(buf.size());
    io.pData = buf.data();
    const int32_t n = sock.Receive(static_cast<uint32_t>(index), &io);
    if (n <= 0) break;
    take(io.uPrio, buf.data(), n);
  }
}

inline int32_t SendOn(CMVSocket& sock, int32_t index, uint32_t prio, std::vector<uint8_t>& message) {
  MV_SOCK_IO io{};
  io.uPrio = prio;
  io.uSize = static_cast<uint32_t>(message.size());
  io.pData = message.data();
  return sock.Send(static_cast<uint32_t>(index), &io, 0);
}

// Session indexes by owner tag: the ones this node opened under their tag,
// the ones peers opened under 1000, 1001...
class TaggedSessions {
 public:
  // Opens a session to addr (through target when set) and waits up to ms for
  // its connect event; the index, or -100 when it did not come up.
  int32_t Connect(CMVSocket& sock, sessiontest::FakeNode& node, MV_ADDR addr, uint32_t tag, const MV_ADDR* target,
                  int ms) {
    const int32_t index = sock.Add(&addr, 0, tag);
    if (index < 0) return index;
    {
      std::lock_guard<std::mutex> guard(mu_);
      sessions_[tag] = index;
    }
    if (target != nullptr) sock.SetPeerAddr(static_cast<uint32_t>(index), target);
    const bool up = node.WaitFor(
        [&] {
          for (const sessiontest::Ev& ev : node.Of(MV_SOCK_EVENT_CONNECT)) {
            if (ev.v3 == tag) return true;
          }
          return false;
        },
        ms);
    return up ? index : -100;
  }
  // Takes the session a peer asks for (the request event's handle).
  void Accept(CMVSocket& sock, uint32_t handle) {
    const uint32_t tag = 1000 + next_++;
    const int32_t index = sock.Add(nullptr, handle, tag);
    std::lock_guard<std::mutex> guard(mu_);
    sessions_[tag] = index;
  }
  // Takes the sessions peers ask for and hands what arrives on any of them to
  // take(tag, data, length).
  template <typename F>
  void OnEvent(CMVSocket& sock, const sessiontest::Ev& ev, F take) {
    if (ev.code == MV_SOCK_EVENT_REQUEST) {
      Accept(sock, ev.v3);
    } else if (ev.code == MV_SOCK_EVENT_RECEIVE) {
      ReceiveAll(sock, Find(ev.v3), ev.prio, 16 * 1280,
                 [&](uint32_t, const uint8_t* data, int32_t n) { take(ev.v3, data, n); });
    }
  }
  // The index of tag, or -1.
  int32_t Find(uint32_t tag) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = sessions_.find(tag);
    return it == sessions_.end() ? -1 : it->second;
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, int32_t> sessions_;
  std::atomic<uint32_t> next_{0};
};

// Drives the modules' 50 ms timer at a faster pace.
class Ticks {
 public:
  explicit Ticks(std::vector<CMVSocket*> socks)
      : thread_([this, socks] {
          while (!stop_) {
            for (CMVSocket* s : socks) s->TimerProc();
            ++count_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Ticks() {
    stop_ = true;
    thread_.join();
  }
  uint32_t Count() const { return count_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> count_{0};
  std::thread thread_;
};

}  // namespace sockettest
