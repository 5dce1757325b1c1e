// The peer class's session sockets: the address hash, the sessions that
// strangers open (the new-socket table), connect and drop events, address
// names and the application's request for a peer's address.
#include <cstring>

#include "p2p/session/mv_class_peer.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_sock_lib.h"
#include "p2p/transport/mv_trace.h"

namespace {
// Tracks which session socket belongs to which peer and keeps the address hash in step with it. A
// session opened by a stranger waits in the new-socket table until its connect event reveals a
// peer name; then the client side matches it to an object by that name, while the server side
// files it under a name built from its address. SockNewPeerMove is the one step that turns an
// entry's socket into a record's, including the owner value that later events carry. Two rules
// hold the parts together: an address leads to at most one record, and a record leaves the hash
// before its address changes.
constexpr char kAddrPrefix[] = "_PEER_:";
}

// The first colon must stand right behind the six characters of the prefix: "_PEER_:abc"
// qualifies, "_PEER_X:abc" does not, as its colon is at offset 7. Keep this in step with
// kAddrPrefix.
bool mvPeerIsAddrName(const char* name) {
  if (name == nullptr) return false;
  const char* colon = std::strchr(name, ':');
  return colon != nullptr && colon - name == 6 && std::strncmp(name, "_PEER_", 6) == 0;
}

// A plain sum, so different addresses can share a key: parts 1, 2, 0, 0 with port 10 give 13, and
// so do 2, 1, 0, 0 with port 10. Lookups therefore confirm a hit with SameAddr.
uint32_t CMVClassPeer::AddrKey(const MV_ADDR& a) { return a.ip[0] + a.ip[1] + a.ip[2] + a.ip[3] + a.port; }

bool CMVClassPeer::SameAddr(const MV_ADDR& a, const MV_ADDR& b) {
  return std::memcmp(a.ip, b.ip, sizeof(a.ip)) == 0 && a.port == b.port;
}

CMVClassPeer::Record* CMVClassPeer::RecordByAddr(const MV_ADDR& a) {
  MV_LIST* bucket = mvHashBucket(&m_addrHash, AddrKey(a));
  for (MV_LIST_NODE* n = bucket != nullptr ? bucket->head : nullptr; n != nullptr; n = n->next) {
    Record* r = RecordAt(n, offsetof(Record, hashLink));
    if (r->status != MV_PEER_FREE && SameAddr(r->addr, a)) return r;
  }
  return nullptr;
}

// Does nothing for a record that is already hashed or has no address, so it may be called
// repeatedly, and records without an address are not found by RecordByAddr.
void CMVClassPeer::HashJoin(Record* r) {
  if (r->hashLink.owner == nullptr && mvAddrType(&r->addr) != MV_ADDR_NONE) {
    mvHashInsert(&m_addrHash, &r->hashLink, AddrKey(r->addr));
  }
}

// Recomputes the key from r->addr, so the address must still be the one the record was inserted
// with.
void CMVClassPeer::HashLeave(Record* r) {
  if (r->hashLink.owner != nullptr) mvHashRemove(&m_addrHash, &r->hashLink, AddrKey(r->addr));
  r->hashLink = MV_LIST_NODE{};
}

// The record loses its socket and its address.
void CMVClassPeer::DropSocket(Record* r) {
  if (r->sock != MV_PEER_NO_SOCKET && m_sockets != nullptr) m_sockets->Delete(r->sock);
  r->sock = MV_PEER_NO_SOCKET;
  r->sockReady = 0;
  // Must come before the address is cleared, because the bucket is found from it.
  HashLeave(r);
  r->addr = MV_ADDR{};
}

CMVClassPeer::NewSock* CMVClassPeer::NewSockByAddr(const MV_ADDR& a) {
  for (MV_LIST_NODE* n = m_newUsed.head; n != nullptr; n = n->next) {
    NewSock* e = reinterpret_cast<NewSock*>(reinterpret_cast<char*>(n) - offsetof(NewSock, link));
    if (SameAddr(e->addr, a)) return e;
  }
  return nullptr;
}

uint32_t CMVClassPeer::SockNewAdd(uint32_t newHandle) {
  if (m_sockets == nullptr) return MV_PEER_NO_SOCKET;
  MV_LIST_NODE* head = mvListPopHead(&m_newFree);
  if (head == nullptr && SockNewDropOldest()) head = mvListPopHead(&m_newFree);
  if (head == nullptr) return MV_PEER_NO_SOCKET;
  NewSock* e = reinterpret_cast<NewSock*>(reinterpret_cast<char*>(head) - offsetof(NewSock, link));
  const uint32_t index = NewIndex(e);
  MV_ADDR addr{};
  int32_t sock = m_sockets->Add(&addr, newHandle, (index << 16) | 0xFFFF);
  if (sock < 0 && SockNewDropOldest()) sock = m_sockets->Add(&addr, newHandle, (index << 16) | 0xFFFF);
  if (sock < 0) {
    if (GetOld() == 0) {
      mvDebugTrace("CMVClassPeer::SockNewAdd, Release old peer failed");
      mvLogOut(0, "ClassPeer::SockNewAdd, Release old peer failed");
    } else {
      sock = m_sockets->Add(&addr, newHandle, (index << 16) | 0xFFFF);
      if (sock < 0) {
        mvDebugTrace("CMVClassPeer::SockNewAdd, Add socket failed");
        mvLogOut(0, "ClassPeer::SockNewAdd, Add socket failed");
      }
    }
    if (sock < 0) {
      mvListAppend(&m_newFree, &e->link);
      mvDebugTrace("CMVClassPeer::SockNewAdd, Add socket failed. uInd=%u", index);
      return MV_PEER_NO_SOCKET;
    }
  }
  // Duplicates are forgotten without deleting the socket: the socket layer
  // hands out the socket already open to an address.
  for (MV_LIST_NODE* n = m_newUsed.head; n != nullptr;) {
    MV_LIST_NODE* next = n->next;
    NewSock* o = reinterpret_cast<NewSock*>(reinterpret_cast<char*>(n) - offsetof(NewSock, link));
    if (o->sock == static_cast<uint32_t>(sock)) {
      mvDebugTrace("CMVClassPeer::SockNewAdd, Delete SockNew by same sock id, iSock=%d", sock);
      SockNewDelete(NewIndex(o), 1);
    } else if (SameAddr(o->addr, addr)) {
      mvDebugTrace("CMVClassPeer::SockNewAdd, Delete SockNew by same sock address, iSock=%d", sock);
      SockNewDelete(NewIndex(o), 1);
    }
    n = next;
  }
  // A socket that a record already holds stays the record's: the entry hands
  // it back, so no two owners share one.
  for (Record& r : m_records) {
    if (r.status != MV_PEER_FREE && r.sock == static_cast<uint32_t>(sock)) {
      m_sockets->SetPeer(r.sock, IndexOf(&r) << 16);
      mvListAppend(&m_newFree, &e->link);
      return MV_PEER_NO_SOCKET;
    }
  }
  e->sock = static_cast<uint32_t>(sock);
  e->added = m_second;
  e->addr = addr;
  mvListAppend(&m_newUsed, &e->link);
  mvDebugTrace("CMVClassPeer::SockNewAdd, success. uInd=%u", index);
  return index;
}

void CMVClassPeer::SockNewDelete(uint32_t index, uint32_t keep) {
  if (index >= m_newSocks.size()) return;
  NewSock* e = &m_newSocks[index];
  // Entries not in use are left alone, so a second delete for the same index neither closes a
  // socket nor links the node twice.
  if (e->link.owner != &m_newUsed) return;
  mvDebugTrace("CMVClassPeer::SockNewDelete, uInd=%u, iSock=%d, uKeepSock=%u", index, static_cast<int32_t>(e->sock),
               keep);
  if (keep == 0 && e->sock != MV_PEER_NO_SOCKET && m_sockets != nullptr) m_sockets->Delete(e->sock);
  e->sock = MV_PEER_NO_SOCKET;
  e->addr = MV_ADDR{};
  mvListRemove(&m_newUsed, &e->link);
  mvListAppend(&m_newFree, &e->link);
}

// Hands the entry's session to r and frees the entry. The index must name an entry in use, since
// it is not checked here. Afterwards r is hashed under the new address and marked ready, and its
// previous socket, if different, is closed.
void CMVClassPeer::SockNewPeerMove(uint32_t index, Record* r) {
  NewSock* e = &m_newSocks[index];
  mvDebugTrace("CMVClassPeer::SockNewPeerMove, uInd=%u", index);
  // A record that holds the entry's address elsewhere is detached first.
  if (Record* other = RecordByAddr(e->addr); other != nullptr && other != r) DropSocket(other);
  if (r->sock != MV_PEER_NO_SOCKET && r->sock != e->sock) m_sockets->Delete(r->sock);
  // The old address must leave the hash before the new one overwrites it, since the key is
  // computed from the field.
  HashLeave(r);
  r->sock = e->sock;
  r->addr = e->addr;
  HashJoin(r);
  e->sock = MV_PEER_NO_SOCKET;
  // From here on events for this socket name the record: for record 3 the owner value is
  // 0x00030000.
  m_sockets->SetPeer(r->sock, IndexOf(r) << 16);
  r->sockReady = 1;
  r->lastActive = m_second;
  SockNewDelete(index, 1);
}

// Adds a peer object under the given name and moves the session into its record. If no object or
// no record results, the session is closed and the entry freed, so the caller has nothing to undo.
uint32_t CMVClassPeer::SockNewPeerCreate(uint32_t index, const char* name) {
  const uint32_t object = m_proc->AddObject(name, MV_CLASS_PEER, 0, 0x10000, nullptr);
  Record* r = RecordOfObject(object);
  if (object == 0) {
    mvDebugTrace("CMVClassPeer::SockNewPeerCreate, Add peer object failed, Name=%s", name);
    mvLogOut(0, "ClassPeer:SockNewPeerCreate, Add peer object failed, Name=%s", name);
    SockNewDelete(index, 0);
    return MV_PEER_NO_SOCKET;
  }
  mvDebugTrace("CMVClassPeer::SockNewPeerCreate, Add peer object success, Name=%s", name);
  mvLogOut(3, "ClassPeer:SockNewPeerCreate, Add peer object success, Name=%s", name);
  if (r == nullptr) {
    SockNewDelete(index, 0);
    return MV_PEER_NO_SOCKET;
  }
  SockNewPeerMove(index, r);
  SetStatus(r, MV_PEER_CREATED);
  return IndexOf(r);
}

bool CMVClassPeer::SockNewDropOldest() {
  if (m_newUsed.head == nullptr) return false;
  const NewSock* e = reinterpret_cast<NewSock*>(reinterpret_cast<char*>(m_newUsed.head) - offsetof(NewSock, link));
  SockNewDelete(NewIndex(e), 0);
  return true;
}

void CMVClassPeer::SockNewExpire() {
  for (MV_LIST_NODE* n = m_newUsed.head; n != nullptr;) {
    MV_LIST_NODE* next = n->next;
    NewSock* e = reinterpret_cast<NewSock*>(reinterpret_cast<char*>(n) - offsetof(NewSock, link));
    // The unsigned difference stays right when the clock wraps: added at 0xFFFFFFFE and checked at
    // 3 gives an age of 5.
    if (m_second - e->added >= MV_PEER_NEW_EXPIRE) SockNewDelete(NewIndex(e), 0);
    n = next;
  }
}

// A status reply or request 37 gives a record an address that a stranger's
// session may already come from.
void CMVClassPeer::SockNewTakeOrDrop(Record* r, const MV_ADDR& addr) {
  // Decides whether the waiting session really is this record's peer. If it is, the session is
  // moved in; if not, it is closed, so it cannot compete for the address the record is about to
  // use.
  NewSock* e = NewSockByAddr(addr);
  if (e == nullptr) return;
  char name[128] = {};
  m_sockets->GetPeerName(e->sock, name, sizeof(name));
  const MV_ADDR zero{};
  bool take = false;
  if (name[0] != 0) {
    // A session that has announced a name is judged by the name alone, even if the addresses
    // agree.
    take = ObjectName(r->object) == name;
  } else {
    // Without a name the address decides: a record that has none yet accepts the session, one that
    // has an address must match it.
    take = std::memcmp(&r->addr, &zero, sizeof(zero)) == 0 || SameAddr(r->addr, e->addr);
  }
  if (take) {
    SockNewPeerMove(NewIndex(e), r);
  } else {
    SockNewDelete(NewIndex(e), 0);
  }
}

void CMVClassPeer::SyncPeerObject(Record* r) {
  // Cleared first and set again only if the send fails, so after a success no sync is left
  // pending.
  ClearWork(r, MV_PEER_WORK_SYNC);
  if (SyncObj(r->object, 0, 1) == 0) SetWork(r, MV_PEER_WORK_SYNC);
}

uint32_t CMVClassPeer::SocketConnect(uint32_t owner) {
  mvDebugTrace("CMVClassPeer::SocketConnect, uSockParam=%u", owner);
  return m_server != 0 ? SocketConnectAtServer(owner) : SocketConnectAtClient(owner);
}

uint32_t CMVClassPeer::SocketConnectAtClient(uint32_t owner) {
  const uint32_t index = owner >> 16;
  char name[128] = {};
  if ((owner & 0xFFFF) == 0xFFFF) {
    // The entry may have been moved or expired before the event arrived; such a late event is
    // ignored.
    if (index >= m_newSocks.size() || m_newSocks[index].link.owner != &m_newUsed) return 0;
    NewSock* e = &m_newSocks[index];
    if (m_sockets->GetPeerName(e->sock, name, sizeof(name)) == 0 || name[0] == 0) return 0;
    mvDebugTrace("CMVClassPeer::SocketConnectAtClient, SockNew, szSockName=%s", name);
    if (const uint32_t object = m_proc->FindObject(name); object != 0) {
      mvDebugTrace("CMVClassPeer::SocketConnectAtClient, SockNew, Same name, szSockName=%s", name);
      Record* r = RecordOfObject(object);
      if (r == nullptr) {
        SockNewDelete(index, 0);
        return 0;
      }
      // The known peer already has a different address, so the session's claim to the name is not
      // accepted at once. A status request is sent, or noted as work if that fails, and the
      // session stays in its entry.
      if (mvAddrType(&r->addr) != MV_ADDR_NONE && !SameAddr(r->addr, e->addr)) {
        if (SendStatus(r) == 0) SetWork(r, MV_PEER_WORK_STATUS);
        return 1;
      }
      r->sockReady = 1;
      r->lastActive = m_second;
      // A peer already known to be reachable takes the session over at once. One below that level
      // gets a status request first, and the session goes on waiting in its entry.
      if (r->status >= MV_PEER_REACHABLE) {
        SockNewPeerMove(index, r);
        SyncPeerObject(r);
      } else if (SendStatus(r) == 0) {
        SetWork(r, MV_PEER_WORK_STATUS);
      }
      return 1;
    }
    // The address now answers under a new name, so the object that held it is deleted before
    // another is created; two records must not share an address.
    if (Record* held = RecordByAddr(e->addr)) {
      mvDebugTrace("CMVClassPeer::SocketConnectAtClient, SockNew, Same address, szSockName=%s", name);
      m_proc->DeleteObject(held->object);
    }
    const uint32_t priv = SockNewPeerCreate(index, name);
    if (priv == MV_PEER_NO_SOCKET) return 0;
    m_proc->SetDispFlags(m_records[priv].object, MV_PEER_DISP_STATUS);
    return 1;
  }
  Record* r = RecordOf(index);
  if (r == nullptr || (owner & 0xFFFF) != 0) return 0;
  if (m_sockets->GetPeerName(r->sock, name, sizeof(name)) == 0 || name[0] == 0) return 0;
  mvDebugTrace("CMVClassPeer::SocketConnectAtClient, Peer, szSockName=%s", name);
  r->sockReady = 1;
  r->lastActive = m_second;
  if (IsServerPeer(r) || (r->flags & MV_PEER_FLAG_SERVER) != 0) {
    // The server's socket is up, so a login that was waiting for it may now be sent.
    if (m_logining != 0) m_sending = 1;
  } else if ((r->flags & MV_PEER_FLAG_ADDR) == 0) {
    // The session's name differs from the object's, so whoever answers may be another peer. Its
    // status is asked for, and the object is synced here only if that request could not be sent.
    if (ObjectName(r->object) != name) {
      if (SendStatus(r) != 0) return 1;
      SetWork(r, MV_PEER_WORK_STATUS);
    } else if (r->status <= MV_PEER_CREATED) {
      // The peer has not got past MV_PEER_CREATED, so its status is scheduled and the sync is left
      // out for now.
      m_proc->SetDispFlags(r->object, MV_PEER_DISP_STATUS);
      return 1;
    }
  }
  // Reached by server records, by records with an application-set address, by peers whose name
  // matches and whose status is above MV_PEER_CREATED, and after a failed status request.
  SyncPeerObject(r);
  return 1;
}

uint32_t CMVClassPeer::SocketConnectAtServer(uint32_t owner) {
  const uint32_t index = owner >> 16;
  char name[128] = {};
  if ((owner & 0xFFFF) == 0xFFFF) {
    if (index >= m_newSocks.size() || m_newSocks[index].link.owner != &m_newUsed) return 0;
    NewSock* e = &m_newSocks[index];
    if (m_sockets->GetPeerName(e->sock, name, sizeof(name)) == 0 || name[0] == 0) return 0;
    mvDebugTrace("CMVClassPeer::SocketConnectAtServer, SockNew, szSockName=%s", name);
    // The announced name belongs to an object that is not a peer, so the session is refused and
    // its socket closed.
    if (const uint32_t object = m_proc->FindObject(name); object != 0 && RecordOfObject(object) == nullptr) {
      SockNewDelete(index, 0);
      return 0;
    }
    if (Record* held = RecordByAddr(e->addr)) {
      const std::string heldName = ObjectName(held->object);
      // The record at this address is kept if it has the announced name or still bears an address
      // name. Any other name means a different peer had the address, and its object is deleted.
      if (heldName == name || mvPeerIsAddrName(heldName.c_str())) {
        held->sockReady = 1;
        held->lastActive = m_second;
        SetStatus(held, MV_PEER_CREATED);
        return 1;
      }
      m_proc->DeleteObject(held->object);
    }
    char addrText[64] = {};
    mvAddrToStr(&e->addr, addrText, sizeof(addrText));
    const std::string addrName = std::string(kAddrPrefix) + addrText;
    mvDebugTrace("CMVClassPeer::PeerAddrNameBuild, lpszName=%s", addrName.c_str());
    // The object is named after the address, for example "_PEER_:" followed by the address text,
    // and not after the name the session announced.
    SockNewPeerCreate(index, addrName.c_str());
    mvDebugTrace("CMVClassPeer::SocketConnectAtServer, SockNew, create, szAddrName=%s", addrName.c_str());
    return 1;
  }
  Record* r = RecordOf(index);
  if (r == nullptr || (owner & 0xFFFF) != 0) return 0;
  const std::string objName = ObjectName(r->object);
  if (m_sockets->GetPeerName(r->sock, name, sizeof(name)) == 0 || name[0] == 0 || objName.empty()) return 0;
  mvDebugTrace("CMVClassPeer::SocketConnectAtServer, Peer, szSockName=%s", name);
  r->sockReady = 1;
  r->lastActive = m_second;
  // A record with a proper name whose session announces a different one falls back to
  // MV_PEER_CREATED. Address names are exempt, as they are expected to differ from the announced
  // name.
  if (objName != name && !mvPeerIsAddrName(objName.c_str())) SetStatus(r, MV_PEER_CREATED);
  return 1;
}

uint32_t CMVClassPeer::SocketDrop(uint32_t owner) {
  const uint32_t index = owner >> 16;
  if ((owner & 0xFFFF) == 0xFFFF) {
    if (index >= m_newSocks.size()) return 0;
    // An entry has no object to notify, so its socket is closed and the slot freed directly.
    SockNewDelete(index, 0);
    return 1;
  }
  Record* r = RecordOf(index);
  if (r == nullptr || (owner & 0xFFFF) != 0) return 0;
  if (IsServerPeer(r) || (r->flags & MV_PEER_FLAG_SERVER) != 0) {
    m_proc->ObjNotify(r->object, MV_PEER_NOTIFY_SERVER_DROP, 0, 0);
  } else if ((r->flags & MV_PEER_FLAG_ADDR) != 0) {
    // A record with an application-set address produces no notice when its session drops, and
    // keeps its socket index and address.
    return 0;
  } else {
    mvDebugTrace("CMVClassPeer:SocketDrop, uPrivID=%u, uObject=%u, szPeer=%s", index, r->object,
                 ObjectName(r->object).c_str());
    // The drop is reported to the object as a notice; the record's socket and address are not
    // touched here.
    m_proc->ObjNotify(r->object, MV_PEER_NOTIFY_DROP, 0, 0);
  }
  return 1;
}

uint32_t CMVClassPeer::ServerClosed() {
  Record* r = RecordOf(m_privSvr);
  if (r == nullptr) return 0;
  m_proc->ObjNotify(r->object, MV_PEER_NOTIFY_SERVER_CLOSED, 0, 0);
  return 1;
}

void CMVClassPeer::PeerAddrNameBuild(Record* r) {
  char addrText[64] = {};
  mvAddrToStr(&r->addr, addrText, sizeof(addrText));
  const std::string name = std::string(kAddrPrefix) + addrText;
  mvDebugTrace("CMVClassPeer::PeerAddrNameBuild, lpszName=%s", name.c_str());
  if (m_node != nullptr) m_node->ObjRename(r->object, name.c_str());
}

// Gives a server record or an address-flagged record a new address and opens a session to it.
// Input comes as an MV_PEER_ADDR_INFO when size is set, or as text with the keys Addr and Proxy
// when size is 0. The address and the record's kind are checked before anything changes.
uint32_t CMVClassPeer::ReqSetAddr(Record* r, const void* data, uint32_t size) {
  if (data == nullptr) return MV_PEER_ERR_ARG;
  MV_ADDR addr{};
  std::string proxy;
  if (size != 0) {
    if (size != sizeof(MV_PEER_ADDR_INFO)) return MV_PEER_ERR_ARG;
    const auto* info = static_cast<const MV_PEER_ADDR_INFO*>(data);
    // The proxy text must end inside its array, because the conversion to std::string below reads
    // up to the first NUL.
    if (std::memchr(info->Proxy, 0, sizeof(info->Proxy)) == nullptr) return MV_PEER_ERR_ARG;
    addr = info->Addr;
    proxy = info->Proxy;
  } else {
    bool hasAddr = false, hasProxy = false;
    const std::string a = OmlGet(data, "Addr", &hasAddr);
    proxy = OmlGet(data, "Proxy", &hasProxy);
    if (!hasAddr || !hasProxy || proxy.size() >= 128 || mvStrToAddr(a.c_str(), &addr) == 0) return MV_PEER_ERR_ARG;
  }
  if (mvAddrType(&addr) == MV_ADDR_NONE) return MV_PEER_ERR_ARG;
  // Also refuses the address the record itself already holds, so repeating a request gives
  // MV_PEER_ERR_ADDR_USED and leaves the session as it is.
  if (RecordByAddr(addr) != nullptr) return MV_PEER_ERR_ADDR_USED;
  if ((r->flags & (MV_PEER_FLAG_SERVER | MV_PEER_FLAG_ADDR)) == 0) return MV_PEER_ERR_CHECK;
  MV_ADDR proxyAddr{};
  // A new server address ends every session. Peers learned without an application-set address are
  // deleted, while other server and address-flagged records survive without a socket.
  if (IsServerPeer(r)) {
    if (m_sockets->SetSvrAddr(&addr) == 0) return MV_PEER_ERR_FAILED;
    for (MV_LIST_NODE* n = m_used.head; n != nullptr;) {
      // Saved first because deleting the object may unlink the node.
      MV_LIST_NODE* next = n->next;
      Record* o = RecordAt(n, offsetof(Record, link));
      if (o != r && (o->flags & (MV_PEER_FLAG_SERVER | MV_PEER_FLAG_ADDR)) == 0) m_proc->DeleteObject(o->object);
      n = next;
    }
    m_sockets->CleanAll();
    // Every socket is gone now; no record or entry keeps an index.
    for (Record& o : m_records) {
      o.sock = MV_PEER_NO_SOCKET;
      o.sockReady = 0;
    }
    for (NewSock& e : m_newSocks) {
      // Called with keep 1, as CleanAll has already closed the socket and its index must not be
      // deleted again.
      if (e.link.owner == &m_newUsed) SockNewDelete(NewIndex(&e), 1);
    }
  } else if (!proxy.empty()) {
    if (mvDomainToAddr(proxy.c_str(), 2, &proxyAddr, nullptr) == 0) return MV_PEER_ERR_ARG;
    const MV_ADDR zero{};
    // An all-zero result is let through as no proxy; any other result must have a valid address
    // type.
    if (std::memcmp(&proxyAddr, &zero, sizeof(zero)) != 0 && mvAddrType(&proxyAddr) == MV_ADDR_NONE) {
      return MV_PEER_ERR_ARG;
    }
  }
  // From here on a failure leaves the record without socket or address. In the server case its
  // socket index was reset above, so this closes nothing and only clears the hash entry and the
  // address.
  DropSocket(r);
  // A session that already came in from this address is reused, so no second one is opened.
  if (NewSock* e = NewSockByAddr(addr)) {
    SockNewPeerMove(NewIndex(e), r);
  } else {
    const int32_t sock = m_sockets->Add(&addr, 0, IndexOf(r) << 16);
    if (sock < 0) return MV_PEER_ERR_FAILED;
    // The record does not hold the socket yet, so a failure has to delete it here. Without a
    // proxy, proxyAddr is still all zero.
    if (m_sockets->SetPeerAddr(static_cast<uint32_t>(sock), &proxyAddr) == 0) {
      m_sockets->Delete(static_cast<uint32_t>(sock));
      return MV_PEER_ERR_FAILED;
    }
    r->sock = static_cast<uint32_t>(sock);
    // The socket has just been opened; SocketConnect sets this to 1 once the session is up.
    r->sockReady = 0;
    r->addr = addr;
    // Needs the address assigned just before, since an empty one would not be hashed.
    HashJoin(r);
  }
  SetStatus(r, MV_PEER_REACHABLE);
  SyncPeerObject(r);
  return 0;
}
