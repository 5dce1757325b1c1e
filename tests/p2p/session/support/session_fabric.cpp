#include "tests/p2p/session/support/session_fabric.h"

#include <algorithm>
#include <cstring>

namespace sessiontest {

namespace {
constexpr uint32_t kBlock = 1280;
using Lock = std::lock_guard<std::mutex>;
// Rounds up, and an empty size still takes one block: 1280 bytes need 1 block, 1281 need 2.
uint32_t BlocksOf(uint32_t size) { return std::max<uint32_t>(1, (size + kBlock - 1) / kBlock); }
}  // namespace

// Endpoints may outlive the fabric. The null pointer tells their destructor, Clean(), Delete() and
// SetNode() that there is no mutex left to take.
SessionFabric::~SessionFabric() {
  Lock lock(m_mu);
  for (FabricSockets* ep : m_eps) ep->m_fabric = nullptr;
}

// The caller owns the endpoint; the fabric keeps a plain pointer, which the endpoint's destructor
// takes out through Detach().
std::unique_ptr<FabricSockets> SessionFabric::Endpoint(const MV_ADDR& addr, const char* name) {
  auto ep = std::make_unique<FabricSockets>(this, addr, name);
  Lock lock(m_mu);
  m_eps.push_back(ep.get());
  return ep;
}

void SessionFabric::Detach(FabricSockets* ep) {
  m_eps.erase(std::remove(m_eps.begin(), m_eps.end(), ep), m_eps.end());
  // Held acknowledgements point at their endpoint, so they must go with it, or ReleaseAcks() would
  // write to a dead object.
  std::erase_if(m_held, [ep](const Held& h) { return h.ep == ep; });
}

FabricSockets* SessionFabric::Find(const MV_ADDR& addr) {
  for (FabricSockets* ep : m_eps) {
    // All bytes of the address must match, and a stopped endpoint isn't found, so a call to it
    // gets a socket that stays unconnected.
    if (std::memcmp(&ep->m_addr, &addr, sizeof(MV_ADDR)) == 0 && ep->m_running) return ep;
  }
  return nullptr;
}

void SessionFabric::SetRingBlocks(uint32_t blocks) {
  Lock lock(m_mu);
  m_ringBlocks = blocks;
}

// Turning the hold off affects later sends only; what is held already waits for ReleaseAcks(),
// which in turn leaves the hold as it is.
void SessionFabric::HoldAcks(bool hold) {
  Lock lock(m_mu);
  m_hold = hold;
}

void SessionFabric::ReleaseAcks() {
  Lock lock(m_mu);
  for (const Held& h : m_held) h.ep->m_events.push_back(h.ev);
  m_held.clear();
}

// Held acknowledgements don't count, so a fabric can look idle while some wait.
uint32_t SessionFabric::Pending() {
  Lock lock(m_mu);
  uint32_t n = 0;
  for (FabricSockets* ep : m_eps) n += static_cast<uint32_t>(ep->m_events.size());
  return n;
}

// Runs until no endpoint has an event, those made by the handlers included, and returns how many
// it delivered. Each round starts at the first endpoint again, so earlier ones are served first,
// while each endpoint's own events keep their order.
uint32_t SessionFabric::Pump() {
  uint32_t delivered = 0;
  for (;;) {
    FabricSockets* ep = nullptr;
    IMVSocketNode* node = nullptr;
    FabricEvent ev{};
    {
      Lock lock(m_mu);
      for (FabricSockets* e : m_eps) {
        if (!e->m_events.empty()) {
          ep = e;
          break;
        }
      }
      if (ep == nullptr) return delivered;
      ev = ep->m_events.front();
      ep->m_events.pop_front();
      node = ep->m_node;
      // The socket may have changed hands since the message came in.
      if (ev.sock >= 0 && static_cast<uint32_t>(ev.sock) < ep->m_socks.size() && ep->m_socks[ev.sock].used) {
        // If SetPeer() changed the owner from 2 to 5 after the message was sent, the node must
        // hear 5, and the drop below searches by this value too.
        ev.v3 = ep->m_socks[ev.sock].owner;
      }
    }
    // Called without the lock, because the handler may call Send(), Receive() or Add(), which take
    // the same non-recursive mutex. With no node set the event counts as not taken.
    ev.answer = node != nullptr ? node->SockEvent(ev.code, ev.prio, ev.method, ev.v1, ev.v2, ev.v3) : 0;
    ++delivered;
    Lock lock(m_mu);
    ep->m_delivered.push_back(ev);
    if (ev.answer != 0) continue;
    // Not taken: a received message is dropped, a new-session entry freed.
    if (ev.code == MV_SOCK_EVENT_RECEIVE) {
      // Drops one message at most: the first in the owner's ring of that priority with the event's
      // method and object.
      for (FabricSockets::Sock& s : ep->m_socks) {
        if (!s.used || s.owner != ev.v3) continue;
        auto& ring = s.rings[std::min<uint32_t>(ev.prio, 3)];
        auto it = std::find_if(ring.begin(), ring.end(),
                               [&](const Msg& m) { return m.method == ev.method && m.object == ev.v1; });
        if (it != ring.end()) {
          ring.erase(it);
          break;
        }
      }
    } else if (ev.code == MV_SOCK_EVENT_REQUEST) {
      // For a request v3 is the handle, so a later Add() with it fails.
      ep->m_news.erase(ev.v3);
    }
  }
}

FabricSockets::FabricSockets(SessionFabric* fabric, const MV_ADDR& addr, const char* name)
    : m_fabric(fabric), m_addr(addr), m_name(name != nullptr ? name : "") {}

FabricSockets::~FabricSockets() {
  if (m_fabric == nullptr) return;
  Lock lock(m_fabric->m_mu);
  // Sockets are unlinked before the endpoint leaves the list, so each far end loses its pointer to
  // this object and gets its close event.
  for (uint32_t i = 0; i < m_socks.size(); ++i) Unlink(i, true);
  m_fabric->Detach(this);
}

std::vector<FabricEvent> FabricSockets::Delivered() {
  Lock lock(m_fabric->m_mu);
  return m_delivered;
}

void FabricSockets::ClearDelivered() {
  Lock lock(m_fabric->m_mu);
  m_delivered.clear();
}

void FabricSockets::SetNode(IMVSocketNode* node) {
  if (m_fabric == nullptr) {
    m_node = node;
    return;
  }
  Lock lock(m_fabric->m_mu);
  m_node = node;
}

// Null keeps the earlier values. The socket count takes effect only at the next Initialize().
void FabricSockets::SetParam(const MV_SOCK_PARAM* param) {
  if (param != nullptr) lastParam = *param;
}

uint32_t FabricSockets::Initialize() {
  Lock lock(m_fabric->m_mu);
  if (failInitialize) return 0;
  m_running = true;
  // Every socket starts fresh, and there is at least one even when the count is 0.
  m_socks.assign(std::max<uint32_t>(lastParam.usSockCount, 1), Sock{});
  return 1;
}

void FabricSockets::Clean() {
  if (m_fabric == nullptr) return;
  Lock lock(m_fabric->m_mu);
  for (uint32_t i = 0; i < m_socks.size(); ++i) Unlink(i, true);
  m_running = false;
  // Cleared after the unlinking, so the discards it posted here go too and only the far ends hear
  // of the stop. CleanAll() keeps this queue and leaves the endpoint running.
  m_events.clear();
  m_news.clear();
}

uint32_t FabricSockets::CleanAll() {
  Lock lock(m_fabric->m_mu);
  if (!m_running) return 0;
  for (uint32_t i = 0; i < m_socks.size(); ++i) Unlink(i, true);
  return 1;
}

// The common gate for socket calls: null when the endpoint is stopped, the index is out of range
// or the slot is free.
FabricSockets::Sock* FabricSockets::SockOf(uint32_t sock) {
  return m_running && sock < m_socks.size() && m_socks[sock].used ? &m_socks[sock] : nullptr;
}

// Counts blocks, not messages: one of 100 bytes and one of 2000 make 1 + 2 = 3.
uint32_t FabricSockets::Used(const Sock& s, uint32_t prio) const {
  uint32_t n = 0;
  for (const SessionFabric::Msg& m : s.rings[prio]) n += m.blocks;
  return n;
}

void FabricSockets::Post(uint32_t code, uint32_t prio, uint32_t method, uint32_t v1, uint32_t v2, uint32_t v3) {
  m_events.push_back(FabricEvent{code, prio, method, v1, v2, v3, 0});
}

// Takes the lowest free slot, so a freed index is soon used again. Callers see a full table by the
// negative result.
int32_t FabricSockets::NewSock(uint32_t owner) {
  for (uint32_t i = 0; i < m_socks.size(); ++i) {
    if (m_socks[i].used) continue;
    m_socks[i] = Sock{};
    m_socks[i].used = true;
    m_socks[i].owner = owner;
    return static_cast<int32_t>(i);
  }
  return MV_SOCK_ERR_ADD;
}

// Frees a socket: its held acknowledgements become discards, the far end
// gets a close with reason 1.
void FabricSockets::Unlink(uint32_t sock, bool notifyPeer) {
  if (sock >= m_socks.size() || !m_socks[sock].used) return;
  Sock& s = m_socks[sock];
  auto& held = m_fabric->m_held;
  for (auto it = held.begin(); it != held.end();) {
    if (it->ep == this && it->sock == sock) {
      // Only a send with a tag gets a discard; for tag 0 the acknowledgement just vanishes.
      if (it->ev.v2 != 0) Post(MV_SOCK_EVENT_DISCARD, 0, 0, 0, it->ev.v2, 0);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  if (s.peer != nullptr && s.peerSock < s.peer->m_socks.size()) {
    Sock& p = s.peer->m_socks[s.peerSock];
    // The far socket must point back at this one; otherwise its slot may have been freed and
    // linked elsewhere, and that link must stay.
    if (p.used && p.peer == this && p.peerSock == sock) {
      // The far socket stays in use with its unread messages; its owner still has to delete it.
      p.peer = nullptr;
      p.connected = false;
      if (notifyPeer) s.peer->Post(MV_SOCK_EVENT_CLOSE, 4, 0, 0, MV_SOCK_CLOSE_TIMEOUT, p.owner);
    }
  }
  s = Sock{};
}

// Links two sockets at once, without a request, and posts a connect event to each side.
std::pair<int32_t, int32_t> FabricSockets::Connect(FabricSockets* other, uint32_t owner, uint32_t otherOwner) {
  Lock lock(m_fabric->m_mu);
  const int32_t a = NewSock(owner);
  const int32_t b = a >= 0 ? other->NewSock(otherOwner) : -1;
  if (a < 0 || b < 0) {
    // Gives the first slot back when the other side has none, so a failure leaves nothing half
    // linked.
    if (a >= 0) m_socks[a] = Sock{};
    return {-1, -1};
  }
  Sock& sa = m_socks[a];
  Sock& sb = other->m_socks[b];
  sa.peer = other;
  sa.peerSock = static_cast<uint32_t>(b);
  sb.peer = this;
  sb.peerSock = static_cast<uint32_t>(a);
  sa.connected = sb.connected = true;
  Post(MV_SOCK_EVENT_CONNECT, 0, 0, 0, 0, owner);
  other->Post(MV_SOCK_EVENT_CONNECT, 0, 0, 0, 0, otherOwner);
  return {a, b};
}

void FabricSockets::Drop(uint32_t sock) {
  Lock lock(m_fabric->m_mu);
  Sock* s = SockOf(sock);
  if (s == nullptr) return;
  // Posted before Unlink(), which wipes the owner. Both ends thus hear a close, whereas Delete()
  // tells only the far one.
  Post(MV_SOCK_EVENT_CLOSE, 4, 0, 0, MV_SOCK_CLOSE_TIMEOUT, s->owner);
  Unlink(sock, true);
}

uint32_t FabricSockets::QueuedAt(uint32_t sock, uint32_t prio) {
  Lock lock(m_fabric->m_mu);
  Sock* s = SockOf(sock);
  return s != nullptr && prio < MV_SOCK_PRIOS ? static_cast<uint32_t>(s->rings[prio].size()) : 0;
}

// With handle 0 this side calls out; with a handle from a request event it accepts that call.
int32_t FabricSockets::Add(MV_ADDR* addr, uint32_t newHandle, uint32_t owner) {
  Lock lock(m_fabric->m_mu);
  if (!m_running || addr == nullptr) return MV_SOCK_ERR_ADD;
  if (newHandle == 0) {
    const int32_t idx = NewSock(owner);
    if (idx < 0) return idx;
    if (FabricSockets* far = m_fabric->Find(*addr); far != nullptr && far != this) {
      // The low bit keeps the handle from being 0, which would mean an outgoing call: sequence 3
      // gives 0x30001.
      const uint32_t handle = (m_fabric->m_newSeq++ << 16) | 1;
      far->m_news[handle] = {this, static_cast<uint32_t>(idx)};
      far->Post(MV_SOCK_EVENT_REQUEST, 0, 0, 0, 0, handle);
    }
    return idx;
  }
  auto it = m_news.find(newHandle);
  if (it == m_news.end()) return MV_SOCK_ERR_ADD;
  auto [from, fromSock] = it->second;
  // The handle is spent here, even if no slot is free below.
  m_news.erase(it);
  const int32_t idx = NewSock(owner);
  if (idx < 0) return idx;
  // The caller dropped its socket before this side accepted: the new socket is returned all the
  // same, but unconnected, without a connect event and with the address untouched.
  if (fromSock >= from->m_socks.size() || !from->m_socks[fromSock].used) return idx;
  Sock& a = m_socks[idx];
  Sock& b = from->m_socks[fromSock];
  a.peer = from;
  a.peerSock = fromSock;
  b.peer = this;
  b.peerSock = static_cast<uint32_t>(idx);
  a.connected = b.connected = true;
  *addr = from->m_addr;
  Post(MV_SOCK_EVENT_CONNECT, 0, 0, 0, 0, a.owner);
  from->Post(MV_SOCK_EVENT_CONNECT, 0, 0, 0, 0, b.owner);
  return idx;
}

int32_t FabricSockets::Send(uint32_t uSock, MV_SOCK_IO* io, uint32_t) {
  Lock lock(m_fabric->m_mu);
  if (!m_running) return MV_SOCK_ERR_STOPPED;
  Sock* s = SockOf(uSock);
  if (s == nullptr) return MV_SOCK_ERR_SOCKET;
  // 0 means that nothing was sent, as with a full ring below; errors are negative.
  if (!s->connected || s->peer == nullptr || io->uSize == 0) return 0;
  const uint32_t prio = std::min<uint32_t>(io->uPrio, 3);
  Sock& far = s->peer->m_socks[s->peerSock];
  const uint32_t blocks = BlocksOf(io->uSize);
  const uint32_t used = s->peer->Used(far, prio);
  // The far ring of this priority sets the limit, and a message goes in whole or not at all: with
  // 4 blocks and 3 used, 1300 bytes need 2 and are refused.
  if (used + blocks > m_fabric->m_ringBlocks) return 0;
  SessionFabric::Msg m{prio, io->uMethod, io->usSub, io->ulObject, io->uValue, io->uTag, blocks, {}};
  m.data.assign(io->pData, io->pData + io->uSize);
  far.rings[prio].push_back(std::move(m));
  s->peer->Post(MV_SOCK_EVENT_RECEIVE, prio, io->uMethod, io->ulObject, io->uValue, far.owner);
  // Lets Pump() look up the socket's owner at delivery.
  s->peer->m_events.back().sock = static_cast<int32_t>(s->peerSock);
  // Made as soon as the message is in the far ring, so it doesn't show that the far node has read
  // it.
  const FabricEvent ack{MV_SOCK_EVENT_SENT, prio, io->uMethod, io->uSize, io->uTag, s->owner, 0};
  if (m_fabric->m_hold) {
    m_fabric->m_held.push_back(SessionFabric::Held{this, uSock, ack});
  } else {
    m_events.push_back(ack);
  }
  io->uPrio = prio;
  io->uRemain = m_fabric->m_ringBlocks - used - blocks;
  return static_cast<int32_t>(io->uSize);
}

int32_t FabricSockets::Receive(uint32_t uSock, MV_SOCK_IO* io) {
  Lock lock(m_fabric->m_mu);
  Sock* s = SockOf(uSock);
  if (s == nullptr) return MV_SOCK_ERR_STOPPED;
  uint32_t prio = io->uPrio;
  // A priority above 3 asks for any message: the lowest-numbered ring that isn't empty is taken.
  if (prio > 3) {
    prio = 0;
    while (prio < 4 && s->rings[prio].empty()) ++prio;
    if (prio == 4) return 0;
  }
  auto& ring = s->rings[prio];
  if (ring.empty()) return 0;
  const SessionFabric::Msg& m = ring.front();
  // This and the two checks below leave the message in place, so the caller can try again with a
  // larger buffer or another filter. Object 0 and method 65535 match anything.
  if (m.data.size() > io->uSize) return MV_SOCK_ERR_BUFFER;
  if (io->ulObject != 0 && io->ulObject != m.object) return MV_SOCK_ERR_OBJECT;
  if (io->uMethod < 65535 && io->uMethod != m.method) return MV_SOCK_ERR_METHOD;
  std::copy(m.data.begin(), m.data.end(), io->pData);
  const auto size = static_cast<int32_t>(m.data.size());
  io->ulObject = m.object;
  io->uMethod = static_cast<uint16_t>(m.method);
  io->usSub = static_cast<uint16_t>(m.sub);
  io->uValue = m.value;
  io->uPrio = prio;
  io->uTag = 0;
  // m refers to the ring's front, so it must not be used after this.
  ring.pop_front();
  // Here the blocks still waiting to be read, whereas Send() reports the free ones.
  io->uRemain = Used(*s, prio);
  // As the socket module does, the next message becomes ready again: one
  // that its first event could not reach past this one gets another.
  if (!ring.empty()) {
    const SessionFabric::Msg& next = ring.front();
    Post(MV_SOCK_EVENT_RECEIVE, prio, next.method, next.object, next.value, s->owner);
    m_events.back().sock = static_cast<int32_t>(uSock);
  }
  return size;
}

void FabricSockets::Delete(uint32_t uSock) {
  if (m_fabric == nullptr) return;
  Lock lock(m_fabric->m_mu);
  if (SockOf(uSock) != nullptr) Unlink(uSock, true);
}

int32_t FabricSockets::SendRemain(uint32_t uSock, uint32_t prio) {
  Lock lock(m_fabric->m_mu);
  if (!m_running) return MV_SOCK_ERR_STOPPED;
  Sock* s = SockOf(uSock);
  if (s == nullptr || prio >= MV_SOCK_PRIOS) return MV_SOCK_ERR_SOCKET;
  // An unlinked socket reports a whole free ring, although Send() on it takes nothing.
  if (s->peer == nullptr) return static_cast<int32_t>(m_fabric->m_ringBlocks);
  return static_cast<int32_t>(m_fabric->m_ringBlocks - s->peer->Used(s->peer->m_socks[s->peerSock], prio));
}

int32_t FabricSockets::ReceiveRemain(uint32_t uSock, uint32_t prio) {
  Lock lock(m_fabric->m_mu);
  if (!m_running) return MV_SOCK_ERR_STOPPED;
  Sock* s = SockOf(uSock);
  if (s == nullptr || prio >= MV_SOCK_PRIOS) return MV_SOCK_ERR_SOCKET;
  // The size in bytes of the next message alone, not of the whole ring.
  return s->rings[prio].empty() ? 0 : static_cast<int32_t>(s->rings[prio].front().data.size());
}

int32_t FabricSockets::ReceiveHead(uint32_t uSock, uint32_t prio, uint32_t* object, uint32_t* method) {
  Lock lock(m_fabric->m_mu);
  if (!m_running) return MV_SOCK_ERR_STOPPED;
  Sock* s = SockOf(uSock);
  if (s == nullptr || prio >= MV_SOCK_PRIOS) return MV_SOCK_ERR_SOCKET;
  // With nothing waiting the outputs stay as they were; otherwise the message is only looked at
  // and remains in the ring.
  if (s->rings[prio].empty()) return 0;
  const SessionFabric::Msg& m = s->rings[prio].front();
  if (object != nullptr) *object = m.object;
  if (method != nullptr) *method = m.method;
  return static_cast<int32_t>(m.data.size());
}

uint32_t FabricSockets::GetPeerName(uint32_t uSock, char* out, uint32_t size) {
  Lock lock(m_fabric->m_mu);
  Sock* s = SockOf(uSock);
  if (s == nullptr || out == nullptr || size == 0) return 0;
  const std::string name = s->connected && s->peer != nullptr ? s->peer->m_name : "";
  // The terminator needs room too: "alice" fits in 6 bytes, not in 5. An unconnected socket
  // succeeds with an empty name.
  if (name.size() >= size) return 0;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return 1;
}

uint32_t FabricSockets::GetPeerAddrInfo(uint32_t uSock, uint32_t* through, MV_ADDR* main, MV_ADDR* local,
                                        MV_ADDR* remote, MV_ADDR* target, MV_ADDR* extra) {
  Lock lock(m_fabric->m_mu);
  Sock* s = SockOf(uSock);
  if (s == nullptr || s->peer == nullptr) return 0;
  if (through != nullptr) *through = 0;
  // Links here are direct, so these three are all the far endpoint's address.
  for (MV_ADDR* a : {main, remote, target}) {
    if (a != nullptr) *a = s->peer->m_addr;
  }
  if (local != nullptr) *local = m_addr;
  if (extra != nullptr) *extra = MV_ADDR{};
  return 1;
}

uint32_t FabricSockets::SetSelfName(const char* name) {
  Lock lock(m_fabric->m_mu);
  // A fixed name stays, yet the call still succeeds. Peers read the name when they ask, so a
  // change shows on existing links too.
  if (!fixedName) m_name = name != nullptr ? name : "";
  return 1;
}

uint32_t FabricSockets::SetPeer(uint32_t uSock, uint32_t owner) {
  Lock lock(m_fabric->m_mu);
  Sock* s = SockOf(uSock);
  if (s == nullptr) return 0;
  s->owner = owner;
  return 1;
}

uint32_t FabricSockets::SetAddr(const MV_ADDR* addr) {
  if (addr == nullptr) return 0;
  // Kept apart from the address the fabric finds this endpoint by, so setting it doesn't move the
  // endpoint.
  m_ownAddr = *addr;
  return 1;
}

uint32_t FabricSockets::GetAddr(MV_ADDR* out, uint32_t) {
  if (out == nullptr) return 0;
  *out = m_ownAddr;
  return 1;
}

}  // namespace sessiontest
