// The peer class's records: tables, lists, adding and freeing peer objects,
// the request switch and the node's queries.
#include "p2p/session/mv_class_peer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"
#include "p2p/transport/oml_parser.h"
#include "platform/os_random.h"

// Keeps a fixed pool of peer records and moves them between linked lists as their state changes.
// Initialize fills the pool, so it has to succeed before OnAdd can hand out a record. OnAdd moves
// a record from the free list to the used list, calling GetOld to evict a peer when none is free,
// and PeerFree brings it back. A record is also on m_login while its status is MV_PEER_CREATED and
// on m_disp while it has work. Callers address records by index, and RecordOf turns an index into
// a record or null, for which the queries return a default.
CMVClassPeer::CMVClassPeer(ISessionSockets* sockets, IMVClassProc* proc, CMVNode* node)
    : m_sockets(sockets), m_proc(proc), m_node(node) {
  for (MV_LIST* l : {&m_newFree, &m_newUsed, &m_free, &m_used, &m_login, &m_disp}) mvListInit(l);
}

CMVClassPeer::~CMVClassPeer() { Clean(); }

// Steps back from a list node to the record that contains it. A record has a separate link for
// each kind of list, so the offset must be that of the link the list uses.
CMVClassPeer::Record* CMVClassPeer::RecordAt(MV_LIST_NODE* n, size_t offset) {
  return n == nullptr ? nullptr : reinterpret_cast<Record*>(reinterpret_cast<char*>(n) - offset);
}

uint32_t CMVClassPeer::Initialize(uint64_t, IMVClassProc* proc, uint32_t count, uint32_t classParam) {
  // A null proc keeps the one given earlier.
  if (proc != nullptr) m_proc = proc;
  // Frees what an earlier call set up, so Initialize can be called again on a live object.
  Clean();
  m_textMode = classParam;
  m_userMax = MV_PEER_USER_MAX;
  try {
    m_recv.assign(MV_PEER_RECV_SIZE, 0);
    // One entry for sixteen peers, but not below the minimum: a count of 1600 asks for 100.
    m_newSocks.assign(std::max<uint32_t>(count / 16, MV_PEER_NEW_MIN), NewSock{});
    m_records.assign(count, Record{});
    // A count of 0 still gets one bucket, so the table is not empty.
    m_addrHash.buckets = new MV_LIST[std::max<uint32_t>(count, 1)];
    m_addrHash.count = std::max<uint32_t>(count, 1);
  } catch (const std::bad_alloc&) {
    // Releases whatever was allocated before the failure and leaves the object empty.
    Clean();
    return 0;
  }
  for (uint32_t i = 0; i < m_addrHash.count; ++i) mvListInit(&m_addrHash.buckets[i]);
  for (NewSock& e : m_newSocks) mvListAppend(&m_newFree, &e.link);
  // The lists hold pointers into this vector, so it must not grow or move until Clean has emptied
  // it.
  for (Record& r : m_records) {
    mvListInit(&r.attached);
    mvListAppend(&m_free, &r.link);
  }
  m_userCount = 0;
  m_activeAge = 0;
  if (m_proc != nullptr) m_proc->SetClassTimer(MV_CLASS_PEER, 1);
  return 1;
}

void CMVClassPeer::Clean() {
  // Records and waiting sockets are released while the lists and vectors still exist, because
  // freeing them unlinks their nodes. Only then is the storage dropped and the lists reset.
  for (Record& r : m_records) {
    if (r.status != MV_PEER_FREE) PeerFree(&r);
  }
  for (NewSock& e : m_newSocks) {
    if (e.link.owner == &m_newUsed) SockNewDelete(NewIndex(&e), 0);
  }
  m_records.clear();
  m_records.shrink_to_fit();
  m_newSocks.clear();
  m_newSocks.shrink_to_fit();
  for (MV_LIST* l : {&m_newFree, &m_newUsed, &m_free, &m_used, &m_login, &m_disp}) mvListInit(l);
  if (m_addrHash.buckets != nullptr) {
    delete[] m_addrHash.buckets;
    m_addrHash = MV_HASH{};
  }
  m_recv.clear();
  m_recv.shrink_to_fit();
  WipeLogin();
  m_digest.clear();
  m_digest.shrink_to_fit();
  m_privSvr = MV_PEER_NO_SERVER;
  m_self = 0;
  m_logining = m_sending = m_loginWaiter = 0;
  m_loginCount = 0;
  m_activeAge = 0;
  m_expireCheck = 0;
  m_expire = MV_PEER_EXPIRE_MIN;
  m_noObject = 0;
}

CMVClassPeer::Record* CMVClassPeer::RecordOf(uint32_t priv) {
  // An index out of range and a free record both give null, so callers need a single test.
  return priv < m_records.size() && m_records[priv].status != MV_PEER_FREE ? &m_records[priv] : nullptr;
}

const CMVClassPeer::Record* CMVClassPeer::RecordOf(uint32_t priv) const {
  return priv < m_records.size() && m_records[priv].status != MV_PEER_FREE ? &m_records[priv] : nullptr;
}

CMVClassPeer::Record* CMVClassPeer::RecordOfObject(uint32_t object) {
  if (object == 0 || m_proc == nullptr) return nullptr;
  uint32_t cls = 0, priv = 0;
  if (m_proc->GetObjectInfo(object, &cls, nullptr, &priv, nullptr) == 0 || cls != MV_CLASS_PEER) return nullptr;
  Record* r = RecordOf(priv);
  // The handle is compared as well, so a record that now serves another object does not answer for
  // this one.
  return r != nullptr && r->object == object ? r : nullptr;
}

std::string CMVClassPeer::ObjectName(uint32_t object) const {
  char name[128];
  if (m_proc == nullptr || m_proc->GetObjectName(object, name, sizeof(name)) == 0) return {};
  return name;
}

void CMVClassPeer::SetStatus(Record* r, uint32_t status) {
  r->status = status;
  // The link's owner tells whether the record is already listed, so setting the same status twice
  // neither links it twice nor removes it twice.
  const bool inLogin = r->loginLink.owner == &m_login;
  if (status == MV_PEER_CREATED && !inLogin) mvListAppend(&m_login, &r->loginLink);
  if (status != MV_PEER_CREATED && inLogin) mvListRemove(&m_login, &r->loginLink);
}

void CMVClassPeer::SetWork(Record* r, uint32_t flags) {
  r->work |= flags;
  // The record is queued once however many flags it gathers, and ClearWork takes it off with the
  // last one.
  if (r->work != 0 && r->dispLink.owner != &m_disp) mvListAppend(&m_disp, &r->dispLink);
}

void CMVClassPeer::ClearWork(Record* r, uint32_t flags) {
  r->work &= ~flags;
  if (r->work == 0 && r->dispLink.owner == &m_disp) mvListRemove(&m_disp, &r->dispLink);
}

void CMVClassPeer::ResetRecord(Record* r) {
  // Only the pool link survives the wipe. The record must be off m_login and m_disp by now, as
  // their links are erased here.
  MV_LIST_NODE link = r->link;
  *r = Record{};
  r->link = link;
  mvListInit(&r->attached);
  // Counts a fresh record as just active, so GetOld does not take it for the longest idle.
  r->lastActive = m_second;
}

uint32_t CMVClassPeer::OnAdd(uint32_t handle, uint32_t, uint32_t flags, uint32_t* priv) {
  if ((flags & MV_PEER_FLAG_SELF) != 0) {
    // The old self object goes first: if its deletion comes back through OnDelete, that clears
    // m_self, which must not hit the new handle.
    if (m_self != 0 && m_self != handle && m_proc != nullptr) m_proc->DeleteObject(m_self);
    m_self = handle;
    *priv = PeerCount();
    return 1;
  }
  if ((flags & MV_PEER_FLAG_SERVER) != 0) {
    // There is one server peer at a time, so the previous one is deleted before the new one takes
    // a record.
    if (Record* old = RecordOf(m_privSvr); old != nullptr && m_proc != nullptr) m_proc->DeleteObject(old->object);
    m_privSvr = MV_PEER_NO_SERVER;
  }
  if (m_free.head == nullptr) {
    if (GetOld() == 0) {
      mvDebugTrace("CMVClassPeer::OnAdd, Force to free old peer failed");
      mvLogOut(0, "ClassPeer: OnAdd: Force to free old peer failed");
      return 0;
    }
    // Looks again instead of trusting GetOld's answer, because the pop below needs a record.
    if (m_free.head == nullptr) {
      mvDebugTrace("CMVClassPeer::OnAdd, ReAlloc peer failed");
      mvLogOut(0, "ClassPeer: OnAdd: ReAlloc peer peer failed");
      return 0;
    }
  }
  Record* r = RecordAt(mvListPopHead(&m_free), offsetof(Record, link));
  ResetRecord(r);
  r->object = handle;
  r->flags = flags;
  // Never 0, which LocalChallenge returns when there is no such record.
  r->localChallenge = brisca::OsRandom32NonZero();
  mvListAppend(&m_used, &r->link);
  SetStatus(r, MV_PEER_CREATED);
  if ((flags & MV_PEER_FLAG_SERVER) != 0) m_privSvr = IndexOf(r);
  *priv = IndexOf(r);
  return 1;
}

uint32_t CMVClassPeer::GetOld() {
  Record* pick = nullptr;
  // Records with one of these flags are not evicted. A server node spares only those with the
  // address flag.
  const uint32_t keep = m_server != 0 ? MV_PEER_FLAG_ADDR : (MV_PEER_FLAG_SERVER | MV_PEER_FLAG_ADDR);
  // New entries are appended, so the first match is the one that has been on the login list
  // longest.
  for (MV_LIST_NODE* n = m_login.head; n != nullptr && pick == nullptr; n = n->next) {
    Record* r = RecordAt(n, offsetof(Record, loginLink));
    if ((r->flags & keep) == 0 && (m_server != 0 || !IsServerPeer(r))) pick = r;
  }
  // Only a node that is not a server goes on to evict peers past the created state. On a server
  // GetOld then answers 0 and OnAdd fails.
  if (pick == nullptr && m_server == 0) {
    for (MV_LIST_NODE* n = m_used.head; n != nullptr; n = n->next) {
      Record* r = RecordAt(n, offsetof(Record, link));
      if ((r->flags & keep) != 0 || IsServerPeer(r)) continue;
      // The smallest lastActive wins, and on a tie the earlier record stays: with 50, 20 and 20
      // the second is picked.
      if (pick == nullptr || r->lastActive < pick->lastActive) pick = r;
    }
    if (pick != nullptr) {
      const std::string name = ObjectName(pick->object);
      mvDebugTrace("CMVClassPeer::GetOld, Select one in using peer. uIndOld=%u, uObject=%u, szOldPeer=%s",
                   IndexOf(pick), pick->object, name.c_str());
      mvLogOut(1, "ClassPeer::GetOld, Select one in using peer. uIndOld=%u, uObject=%u, szOldPeer=%s",
               IndexOf(pick), pick->object, name.c_str());
    }
  }
  if (pick == nullptr || m_proc == nullptr) return 0;
  // The name is read before the deletion, while the object can still be looked up.
  const std::string name = ObjectName(pick->object);
  mvDebugTrace("CMVClassPeer::GetOld, delete. uIndOld=%u, uObject=%u, szOldPeer=%s", IndexOf(pick), pick->object,
               name.c_str());
  mvLogOut(0, "ClassPeer::GetOld, delete. uIndOld=%u, uObject=%u, szOldPeer=%s", IndexOf(pick), pick->object,
           name.c_str());
  // Copied because the deletion can reset the record; the copy then shows whether the record still
  // belongs to the same object.
  const uint32_t object = pick->object;
  m_proc->DeleteObject(object);
  // A record that the node could not free is freed here, so room is made.
  if (pick->status != MV_PEER_FREE && pick->object == object) PeerFree(pick);
  return 1;
}

void CMVClassPeer::OnDelete(uint32_t priv) {
  // PeerCount() is the index OnAdd gave the self object, which has no record to free.
  if (priv == PeerCount()) {
    m_self = 0;
    return;
  }
  if (Record* r = RecordOf(priv)) PeerFree(r);
}

void CMVClassPeer::PeerFree(Record* r) {
  while (MV_LIST_NODE* n = mvListPopHead(&r->attached)) *n = MV_LIST_NODE{};
  DropSocket(r);
  if (r->dispLink.owner == &m_disp) mvListRemove(&m_disp, &r->dispLink);
  if (r->loginLink.owner == &m_login) mvListRemove(&m_login, &r->loginLink);
  // Asked before ResetRecord wipes the record. The login state is reset only after the record is
  // back on the free list.
  const bool server = IsServerPeer(r);
  if (r->link.owner == &m_used) mvListRemove(&m_used, &r->link);
  ResetRecord(r);
  mvListAppend(&m_free, &r->link);
  if (server) {
    LoginReset();
    m_privSvr = MV_PEER_NO_SERVER;
  }
}

uint32_t CMVClassPeer::OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) {
  // The self object's index ends here too, since it equals PeerCount().
  if (priv >= PeerCount()) return MV_PEER_ERR_NOT_SERVER;
  Record* r = RecordOf(priv);
  if (r == nullptr) return MV_PEER_ERR_UNAVAILABLE;
  switch (method) {
    case MV_METH_PEER_LOGIN:
      return ReqLogin(r, data, size, param);
    case MV_METH_PEER_LOGOUT:
      return ReqLogout(r);
    case MV_METH_PEER_CALL:
      return ReqCall(r, data, size, param);
    case MV_METH_PEER_MESSAGE:
      return ReqMessage(r, data, size, param);
    case MV_METH_PEER_SETADDR:
      return ReqSetAddr(r, data, size);
    case MV_METH_PEER_GETINFO:
      return ReqGetInfo(r, param);
    case MV_METH_PEER_DIGEST:
    case MV_METH_PEER_DIGESTCHECK:
      return ReqDigest(r, method, data, size, param);
    case MV_METH_PEER_CHECK:
      return ReqCheck(r, data, size);
    case MV_METH_PEER_NODEMODE:
      if (data == nullptr) return MV_PEER_ERR_ARG;
      return m_server != 0 ? 0 : MV_PEER_ERR_UNAVAILABLE;
    default:
      return MV_PEER_ERR_METHOD;
  }
}

uint32_t CMVClassPeer::OnExtReply(uint32_t, uint32_t error, const void* data, uint32_t size, uint32_t unit) {
  uint32_t owner = 0, kind = 0;
  if (m_proc == nullptr || m_proc->MCastGetInfo(unit, &owner, &kind, nullptr, nullptr) == 0) {
    if (m_proc != nullptr) m_proc->MCastFree(unit);
    mvLogOut(0, "ClassPeer::OnExtReply, MCastGetInfo failed");
    return MV_PEER_ERR_FAILED;
  }
  uint32_t r = MV_PEER_ERR_METHOD;
  // Login, logout and status replies are handled on a server node only. Elsewhere they keep the
  // method error and their unit is freed below.
  if (kind == MV_PEER_METH_LOGIN_REPLY && m_server != 0) {
    r = ExtRepLogin(unit, error, data, size);
  } else if (kind == MV_PEER_UNIT_LOGOUT && m_server != 0) {
    r = ExtRepLogout(unit);
  } else if (kind == MV_PEER_METH_STATUS_REPLY && m_server != 0) {
    r = ExtRepStatus(unit, error, data, size);
  } else if (kind == MV_PEER_METH_CALL_REPLY) {
    r = ExtRepCall(unit, error, data, size);
  }
  // A handler that answers 0 keeps the unit. One that answers non-zero must not free it itself,
  // because that happens here.
  if (r != 0) m_proc->MCastFree(unit);
  return r;
}

uint32_t CMVClassPeer::OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT*, uint32_t, uint32_t peer) {
  if (peer == 0) return 1;
  // An acknowledgement shows that the peer is reachable, so its waiting work is tried at once.
  if (event == MV_MCAST_EVENT_ACK) {
    if (Record* r = RecordOf(priv)) SendMaskInst(r);
  }
  return 0;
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
  // Carries the peer's stamp forward by the local time since the echo. With peerStamp 1000 and
  // echoedStamp 200, a value of 250 gives 1050. After a wrap one is taken off: echoedStamp
  // 0xFFFFFFF0 and value 0x10 differ by 32, which gives 1031.
  uint32_t v = r->peerStamp + (value - r->echoedStamp);
  if (value < r->echoedStamp) --v;
  return v;
}

uint32_t CMVClassPeer::PeerSocket(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->sock : MV_PEER_NO_SOCKET;
}

uint32_t CMVClassPeer::GetAddrText(char* buffer, uint32_t size) const {
  // The text is copied with its NUL, so 15 characters need a buffer of 16; a shorter buffer is
  // left untouched.
  if (m_addrText.Empty() || buffer == nullptr || m_addrText.Length() >= size) return 0;
  std::memcpy(buffer, m_addrText.Str(), m_addrText.Length() + 1);
  return 1;
}

uint32_t CMVClassPeer::AttachObject(uint32_t priv, MV_LIST_NODE* link) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  // The node stays the caller's: the record only links it, and PeerFree blanks the links without
  // freeing anything. It must therefore outlive its stay on the list.
  mvListAppend(&r->attached, link);
  if (m_node != nullptr) {
    const uint32_t object = m_node->ObjectOfMember(link);
    // A failed sync does not undo the attachment; the object is noted in the record's table as
    // work to do.
    if (object != 0 && SyncObj(object, r->object, 1) == 0) AttachedTableAdd(r, object, MV_PEER_WORK_ATTACH_SYNC);
  }
  return 1;
}

uint32_t CMVClassPeer::DetachObject(uint32_t priv, MV_LIST_NODE* link) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  // The sync is withdrawn only if the link is on this peer's list, and before the link is removed.
  // A link from elsewhere is left alone, and the answer is still 1.
  if (m_node != nullptr && link->owner == &r->attached) {
    const uint32_t object = m_node->ObjectOfMember(link);
    if (object != 0 && SyncObj(object, r->object, 0) != 0) m_node->RemoteIdSet(object, 0, r->object);
  }
  if (link->owner == &r->attached) mvListRemove(&r->attached, link);
  return 1;
}

uint32_t CMVClassPeer::BindSocket(uint32_t priv, uint32_t sock) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  r->sock = sock;
  r->sockReady = 1;
  // Leaving the created state takes the record off m_login, so GetOld no longer considers it in
  // its first pass.
  SetStatus(r, MV_PEER_REACHABLE);
  // The record index travels in the upper 16 bits: index 3 becomes 0x30000. This holds for indexes
  // below 65536.
  m_sockets->SetPeer(sock, priv << 16);
  return 1;
}

uint32_t CMVClassPeer::AttachedObjects(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  uint32_t n = 0;
  // Walks the whole list, so the cost grows with the number of attached objects.
  for (const MV_LIST_NODE* l = r != nullptr ? r->attached.head : nullptr; l != nullptr; l = l->next) ++n;
  return n;
}

uint32_t CMVClassPeer::WorkFlags(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->work : 0;
}

uint32_t CMVClassPeer::ActiveTimeout(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->activeTimeout : 0;
}

uint32_t CMVClassPeer::QueuedUpdates(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? static_cast<uint32_t>(r->updates.size()) : 0;
}

uint32_t CMVClassPeer::LocalChallenge(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->localChallenge : 0;
}

uint32_t CMVClassPeer::RemoteChallenge(uint32_t priv) const {
  const Record* r = RecordOf(priv);
  return r != nullptr ? r->remoteChallenge : 0;
}

void CMVClassPeer::SetChallenges(uint32_t priv, uint32_t local, uint32_t remote) {
  // An unknown index is ignored without a report.
  if (Record* r = RecordOf(priv)) {
    r->localChallenge = local;
    r->remoteChallenge = remote;
  }
}

uint32_t CMVClassPeer::NewSockets() const {
  uint32_t n = 0;
  for (const MV_LIST_NODE* l = m_newUsed.head; l != nullptr; l = l->next) ++n;
  return n;
}

std::string CMVClassPeer::OmlGet(const void* data, const char* key, bool* found) {
  *found = false;
  // No length is passed, so data must be text that ends in a NUL.
  if (data == nullptr) return {};
  MVStringPtr s(mvCreateString(static_cast<const char*>(data)));
  MVOMLParserPtr parser(mvCreateOMLParser());
  if (!s || !parser) return {};
  const char* v = parser->GetContent(s.get(), key);
  // The found flag stays false here, which lets callers tell a missing key from one with an empty
  // value.
  if (v == nullptr) return {};
  *found = true;
  // The value is copied into the returned string before the parser and the source text are
  // released.
  return v;
}

std::string CMVClassPeer::Escape(const std::string& s) { return CMVOMLParser::Escape(s); }

uint32_t CMVClassPeer::ExtRequestError(Record* r, uint32_t method, uint32_t error) {
  if (m_proc == nullptr) return 0;
  if (m_textMode != 0) {
    char text[64];
    // Method 5 with error 2 gives (Meth){5}(Error){2}. Two ten-digit numbers make 37 characters,
    // so 64 bytes are enough.
    std::snprintf(text, sizeof(text), "(Meth){%u}(Error){%u}", method, error);
    // Text goes out with size 0, while the binary form below gives its real size of two 32-bit
    // words, the method first.
    return m_proc->ObjExtRequest(r->object, MV_METH_EXT_ERROR, text, 0, 0, r->object, m_textMode);
  }
  const uint32_t rec[2] = {method, error};
  return m_proc->ObjExtRequest(r->object, MV_METH_EXT_ERROR, rec, sizeof(rec), 0, r->object, m_textMode);
}
