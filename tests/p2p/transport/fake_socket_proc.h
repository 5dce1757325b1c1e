// A socket process for driver tests: records what a driver calls, keeps its
// loop-back messages for the test to deliver, serves a relay list, and polls
// the registered sockets like the select thread does (Pump).
#pragma once
#include <poll.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "p2p/transport/mv_socket_driv.h"
#include "p2p/transport/mv_socket_proc.h"

namespace drivtest {

struct Received {
  uint32_t type;
  MV_ADDR from;
  std::vector<uint8_t> bytes;
};

struct AddrUpdate {
  uint32_t type;
  bool known;
  MV_ADDR addr;
};

class FakeSocketProc final : public IMVSocketProc {
 public:
  void OnAddrUpdate(uint32_t type, const MV_ADDR* addr, uint32_t) override {
    types.push_back(type);
    updates.push_back({type, addr != nullptr, addr != nullptr ? *addr : MV_ADDR{}});
  }
  void RegisterSocket(uint32_t type, MV_SOCK_FD socket, uint32_t flags, uint32_t param) override {
    types.push_back(type);
    if (flags == 0) {
      sockets.erase(socket);
    } else {
      sockets[socket] = {type, flags, param};
    }
  }
  uint32_t Receive(uint32_t type, const MV_ADDR* from, MV_BUF* d, uint32_t) override {
    types.push_back(type);
    received.push_back({type, *from, std::vector<uint8_t>(d->data + d->offset, d->data + d->offset + d->length)});
    return 0;
  }
  uint32_t OnGetRelay(uint32_t kind, uint32_t start, uint32_t relayType, MV_ADDR* out) override {
    ++relayAsks;
    for (size_t i = start; i < relays.size(); ++i) {
      if (relays[i].uType == relayType && mvAddrType(&relays[i].addr) == kind) {
        *out = relays[i].addr;
        return static_cast<uint32_t>(i + 1);
      }
    }
    return 0;
  }
  uint32_t PostMessage(uint32_t target, uint32_t code, uint32_t p1, uint32_t p2) override {
    if (!postOk) return 0;
    messages.push_back({target, code, p1, p2});
    return 1;
  }
  void OnConnect(uint32_t, const MV_ADDR*, uint32_t) override {}

  // Delivers the queued messages, then one poll of the registered sockets
  // (up to waitMs) handed to the driver.
  void Pump(IMVSocketDriv& d, int waitMs = 10) {
    Deliver(d);
    std::vector<pollfd> fds;
    std::vector<Sel> sel;
    for (const auto& [fd, s] : sockets) {
      fds.push_back(
          {static_cast<int>(fd),
           static_cast<short>(((s.flags & MV_SEL_READ) ? POLLIN : 0) | ((s.flags & MV_SEL_WRITE) ? POLLOUT : 0)), 0});
      sel.push_back(s);
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), waitMs) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      uint32_t mask = 0;
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) mask |= MV_SEL_READ;
      if (fds[i].revents & POLLOUT) mask |= MV_SEL_WRITE;
      if (mask != 0) d.SelectProc(static_cast<MV_SOCK_FD>(fds[i].fd), mask, sel[i].param, 0);
    }
  }
  // Only the queued messages.
  void Deliver(IMVSocketDriv& d) {
    while (!messages.empty()) {
      const MV_SOCK_MSG m = messages.front();
      messages.pop_front();
      d.MessageProc(m.uCode, m.uParam1, m.uParam2);
    }
  }
  // Pumps until done() or ms pass.
  template <typename F>
  bool PumpUntil(IMVSocketDriv& d, F done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pump(d);
    }
    return true;
  }

  struct Sel {
    uint32_t type, flags, param;
  };
  std::map<MV_SOCK_FD, Sel> sockets;
  std::deque<MV_SOCK_MSG> messages;
  std::vector<Received> received;
  std::vector<AddrUpdate> updates;
  std::vector<uint32_t> types;  // every type handed to the process
  std::vector<MV_RELAY> relays;
  uint32_t relayAsks = 0;
  bool postOk = true;
};

}  // namespace drivtest
