#include "p2p/session/mv_class_peer.h"

#include <cstring>
#include <new>

#include "p2p/session/mv_class_proc.h"

uint32_t CMVClassPeer::Initialize(uint64_t, IMVClassProc* proc, uint32_t count, uint32_t) {
  if (proc != nullptr) m_proc = proc;
  try {
    m_records.assign(count, Record{});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  m_self = 0;
  m_noObject = 0;
  return 1;
}

void CMVClassPeer::Clean() {
  for (Record& r : m_records) {
    if (r.used != 0 && r.sock != MV_PEER_NO_SOCKET && m_sockets != nullptr) m_sockets->Delete(r.sock);
  }
  m_records.clear();
  m_records.shrink_to_fit();
  m_self = 0;
}

CMVClassPeer::Record* CMVClassPeer::RecordOf(uint32_t priv) {
  return priv < m_records.size() && m_records[priv].used != 0 ? &m_records[priv] : nullptr;
}

const CMVClassPeer::Record* CMVClassPeer::RecordOf(uint32_t priv) const {
  return priv < m_records.size() && m_records[priv].used != 0 ? &m_records[priv] : nullptr;
}

uint32_t CMVClassPeer::OnAdd(uint32_t handle, uint32_t, uint32_t flags, uint32_t* priv) {
  for (uint32_t i = 0; i < m_records.size(); ++i) {
    Record& r = m_records[i];
    if (r.used != 0) continue;
    r = Record{};
    r.used = 1;
    r.object = handle;
    r.flags = flags;
    r.status = 1;
    r.addr.ip[0] = r.addr.ip[1] = r.addr.ip[2] = r.addr.ip[3] = 0;
    if ((flags & MV_PEER_FLAG_SELF) != 0) m_self = handle;
    *priv = i;
    return 1;
  }
  return 0;
}

void CMVClassPeer::OnDelete(uint32_t priv) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return;
  if (r->sock != MV_PEER_NO_SOCKET && m_sockets != nullptr) m_sockets->Delete(r->sock);
  if (r->object == m_self) m_self = 0;
  *r = Record{};
}

uint32_t CMVClassPeer::OnRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t) { return 1; }

uint32_t CMVClassPeer::OnExtReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) { return 0; }

uint32_t CMVClassPeer::OnHandle(uint32_t, uint32_t, const MV_MCAST_RESULT*, uint32_t, uint32_t) { return 1; }

uint32_t CMVClassPeer::OnReceive(uint32_t, uint32_t prio, uint32_t, uint32_t, uint32_t mode, uint32_t peer) {
  if (mode != 0 || m_proc == nullptr) return 0;
  uint32_t p = prio, object = 0, method = 0xFFFF, sub = 0, value = 0, room = 0;
  const int32_t n = m_proc->PeerReceive(peer, &p, &object, &method, &sub, &value, &room, m_recvBuf,
                                        sizeof(m_recvBuf) - 1, 0);
  return n > 0 ? 1 : 0;
}

uint32_t CMVClassPeer::PeerObject(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->object : 0;
}

uint32_t CMVClassPeer::PeerStatus(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->status : 0;
}

uint32_t CMVClassPeer::PeerAddr(uint32_t priv, MV_ADDR* out) const {
  const Record* r = RecordOf(priv);
  if (r == nullptr || out == nullptr) return 0;
  *out = r->addr;
  return 1;
}

uint32_t CMVClassPeer::PeerStamp(uint32_t priv, uint32_t value) const {
  const Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  uint32_t v = r->remoteBase + (value - r->localBase);
  if (value < r->localBase) --v;
  return v;
}

uint32_t CMVClassPeer::PeerSocket(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->sock : MV_PEER_NO_SOCKET;
}

int32_t CMVClassPeer::Send(uint32_t priv, MV_SOCK_IO* io, uint32_t flags, uint32_t local) {
  if (priv >= m_records.size()) return -3;
  Record* r = RecordOf(priv);
  if (r == nullptr || io->ulObject == 0 || local != 0) return -5;
  return m_sockets->Send(r->sock, io, flags);
}

int32_t CMVClassPeer::Receive(uint32_t priv, MV_SOCK_IO* io, uint32_t, uint32_t local) {
  if (priv >= m_records.size()) return -3;
  Record* r = RecordOf(priv);
  if (r == nullptr || local != 0) return -5;
  return m_sockets->Receive(r->sock, io);
}

uint32_t CMVClassPeer::SendNoObject(uint32_t priv, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (RecordOf(priv) == nullptr) return 0;
  ++m_noObject;
  return 1;
}

uint32_t CMVClassPeer::AttachObject(uint32_t priv, MV_LIST_NODE* link) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  mvListAppend(&r->attached, link);
  return 1;
}

uint32_t CMVClassPeer::DetachObject(uint32_t priv, MV_LIST_NODE* link) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  mvListRemove(&r->attached, link);
  return 1;
}

uint32_t CMVClassPeer::SocketDrop(uint32_t owner) {
  if ((owner & 0xFFFF) != 0) return 0;
  Record* r = RecordOf(owner >> 16);
  if (r == nullptr) return 0;
  r->sock = MV_PEER_NO_SOCKET;
  r->status = 1;
  return 1;
}

uint32_t CMVClassPeer::ServerClosed() {
  for (const Record& r : m_records) {
    if (r.used != 0 && (r.flags & MV_PEER_FLAG_SERVER) != 0) return 1;
  }
  return 0;
}

uint32_t CMVClassPeer::SocketConnect(uint32_t owner) {
  if ((owner & 0xFFFF) != 0) return 0;
  Record* r = RecordOf(owner >> 16);
  if (r == nullptr) return 0;
  r->status = 2;
  return 1;
}

uint32_t CMVClassPeer::GetAddrText(char* buffer, uint32_t size) const {
  if (m_addrText.Empty() || buffer == nullptr || m_addrText.Length() >= size) return 0;
  std::memcpy(buffer, m_addrText.Str(), m_addrText.Length() + 1);
  return 1;
}

uint32_t CMVClassPeer::BindSocket(uint32_t priv, uint32_t sock) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  r->sock = sock;
  m_sockets->SetPeer(sock, priv << 16);
  return 1;
}

uint32_t CMVClassPeer::AttachedObjects(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  uint32_t n = 0;
  for (const MV_LIST_NODE* l = r != nullptr ? r->attached.head : nullptr; l != nullptr; l = l->next) ++n;
  return n;
}
