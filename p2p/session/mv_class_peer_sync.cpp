// The peer class's object sync: sync reports and updates by which two nodes
// learn each other's handles of their objects (and exchange the login
// challenges), attached objects, the work flags that retry what found no
// room, and the node's notify events.
#include <cstring>

#include "p2p/session/mv_class_peer.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"

// Exchanges object handles between two nodes and moves peers between states as those handles come
// and go. SyncObj sends a report, the other side's RecvSyncReport stores the handle and answers
// with an update, and RecvSyncUpdate stores the handle that comes back. Messages go out through
// RawSend; what could not be sent is remembered in the record's work flags, update queue and
// attached table, which DispAll works through later. OnNotify receives the node's events and
// starts logins, status queries and the online or offline steps in PeerOnline. Order matters
// there, because SyncObj checks the peer's status before it sends.
int32_t CMVClassPeer::RawSend(Record* r, uint16_t method, uint16_t sub, uint32_t value, const void* data,
                              uint32_t size) {
  // SyncObj and SyncUpdateSend count only a positive result as sent, so this negative value reads
  // as a failure to be retried.
  if (r->sock == MV_PEER_NO_SOCKET || m_sockets == nullptr) return -5;
  MV_SOCK_IO io{};
  io.uMethod = method;
  io.usSub = sub;
  io.uPrio = 0;
  io.uValue = value;
  io.uSize = size;
  io.pData = static_cast<uint8_t*>(const_cast<void*>(data));
  return m_sockets->Send(r->sock, &io, 0);
}

// Returns 1 when the report was sent or there is nothing to send, and 0 when the caller should try
// again. With withId 0 the report carries handle 0, which withdraws the object on the other side.
// A target of 0 means the target is derived from the object's group.
uint32_t CMVClassPeer::SyncObj(uint32_t object, uint32_t target, uint32_t withId) {
  if (m_proc == nullptr) return 1;
  if (m_self == 0) {
    mvDebugTrace("CMVClassPeer: Don't send sync before self object is created");
    return 1;
  }
  if (object == m_self) {
    mvDebugTrace("CMVClassPeer: Don't send sync with self object");
    return 1;
  }
  uint32_t cls = 0, group = 0;
  if (m_proc->GetObjectInfo(object, &cls, &group, nullptr, nullptr) == 0) return 1;
  std::string groupName;
  // A peer object is reported to the peer itself, whatever target was passed, and needs only the
  // reachable state. Its sync carries the login challenge, so it has to work before the peer is
  // online.
  if (cls == MV_CLASS_PEER) {
    target = object;
    const Record* r = RecordOfObject(object);
    if (r == nullptr || r->status < MV_PEER_REACHABLE) {
      mvDebugTrace("CMVClassPeer: Don't peer obj send sync before auth. szPeerName=%s", ObjectName(object).c_str());
      return 1;
    }
  } else {
    // Without an explicit target the object goes to the group it is attached to. For anything but
    // a group object, that group must be a peer.
    if (target == 0) {
      if (group == 0) {
        mvDebugTrace(cls == MV_CLASS_GROUP
                         ? "CMVClassPeer: Group object, not attach to a group, don't send sync"
                         : "CMVClassPeer: Other objectd, not special peer or not attach to a group, don't send sync");
        return 1;
      }
      target = group;
      uint32_t gcls = 0;
      if (cls != MV_CLASS_GROUP && (m_proc->GetObjectInfo(group, &gcls, nullptr, nullptr, nullptr) == 0 ||
                                    gcls != MV_CLASS_PEER)) {
        mvDebugTrace("CMVClassPeer: Other objectd, group is not a peer, don't send sync");
        return 1;
      }
    }
    const Record* t = RecordOfObject(target);
    const uint32_t status = target == m_self ? MV_PEER_ONLINE : (t != nullptr ? t->status : 0);
    // Objects other than peers wait for the online state. Returning 1 sets no retry, since
    // PeerOnline reports the attached objects once the peer gets there.
    if (status != MV_PEER_ONLINE) {
      mvDebugTrace(cls == MV_CLASS_GROUP ? "CMVClassPeer: Don't send sync before peer object synced"
                                         : "CMVClassPeer: Don't send sync before peer object synced.");
      return 1;
    }
    if (group != 0) groupName = ObjectName(group);
  }
  if (target == m_self) {
    mvDebugTrace("CMVClassPeer: Don't send sync to self peer.");
    return 1;
  }
  const std::string peerName = ObjectName(target);
  if (peerName.empty()) {
    mvDebugTrace("CMVClassPeer::SyncObj, PeerName is empty.");
    return 1;
  }
  if (mvPeerIsAddrName(peerName.c_str())) {
    mvDebugTrace("CMVClassPeer::SyncObj, PeerName is peer address name.");
    // The 0 keeps the caller's retry flag set, so the report is attempted again on a later pass.
    return 0;
  }
  Record* t = RecordOfObject(target);
  if (t == nullptr) {
    mvDebugTrace("CMVClassPeer::SyncObj, peer privid is invalid.");
    return 1;
  }
  const std::string name = ObjectName(object);
  if (name.empty()) {
    mvDebugTrace("CMVClassPeer::SyncObj, Object name is empty.");
    return 1;
  }
  uint8_t buf[MV_PEER_SYNC_MAX];
  CMVPeerWriter w(buf, sizeof(buf));
  const uint32_t stamp = m_proc->TickCount();
  // Fixed part: handle at 0, own stamp at 4, challenge at 12. The other side returns the stamp at
  // offset 4 of its update and puts its own at 8.
  w.Put32(0, withId != 0 ? object : 0);
  w.Put32(4, stamp);
  w.Put32(12, t->localChallenge);
  w.Reserve(MV_PEER_SYNC_NAMES);
  w.Str(name.c_str());
  w.Str(groupName.c_str());
  if (!w.Ok()) return 0;
  mvDebugTrace("CMVClassPeer::SendSyncReport: szObj=%s, szGroup=%s, uObj=%u, uPeer=%u, PeerName=%s, uStamp=%u, sSelf=%s",
               name.c_str(), groupName.c_str(), object, target, peerName.c_str(), stamp, m_user.Str());
  return RawSend(t, MV_PEER_METH_SYNC_REPORT, 0, 0, buf, w.Size()) > 0 ? 1 : 0;
}

// Sends one answer to a sync report and returns 1 if it was sent. The challenge is read from the
// record at send time, so an answer that waited in the queue carries the current one.
uint32_t CMVClassPeer::SyncUpdateSend(Record* r, const SyncUpdate& u) {
  uint8_t buf[MV_PEER_SYNC_MAX];
  CMVPeerWriter w(buf, sizeof(buf));
  w.Put32(0, u.object);
  w.Put32(4, u.echoed);
  w.Put32(8, u.stamp);
  w.Put32(12, r->localChallenge);
  w.Reserve(MV_PEER_SYNC_NAMES);
  w.Str(u.name.c_str());
  w.Str(u.group.c_str());
  if (w.Ok() && RawSend(r, MV_PEER_METH_SYNC_UPDATE, 0, 0, buf, w.Size()) > 0) {
    mvDebugTrace("CMVClassPeer::SyncUpdateSend: szObj=%s, szGroup=%s, uObj=%u, uPeer=%u, PeerName=%s, uStamp=%u, sSelf=%s",
                 u.name.c_str(), u.group.c_str(), u.object, r->object, ObjectName(r->object).c_str(), u.stamp,
                 m_user.Str());
    return 1;
  }
  mvDebugTrace("CMVClassPeer::SyncUpdateSend failed");
  return 0;
}

// Handles the other node's report: looks the object up by name, stores the reported handle if the
// group rule allows it, and answers with the own handle.
void CMVClassPeer::RecvSyncReport(Record* r, const uint8_t* p, uint32_t n) {
  if (n <= 36) return;
  CMVPeerReader rd(p, n, MV_PEER_SYNC_NAMES);
  const char* name = rd.Str(128);
  const char* groupName = name != nullptr ? rd.Str(128) : nullptr;
  if (groupName == nullptr) return;
  const uint32_t reported = mvPeerGet32(p);
  mvDebugTrace("CMVClassPeer::RecvSyncReport: szObj=%s, uObj=%u, uPeer=%u, PeerName=%s, uStamp=%u, sSelf=%s", name,
               reported, r->object, ObjectName(r->object).c_str(), mvPeerGet32(p + 4), m_user.Str());
  if (mvPeerIsAddrName(name)) return;
  const uint32_t object = m_proc->FindObject(name);
  bool mapped = false;
  if (object != 0) {
    uint32_t cls = 0, group = 0;
    m_proc->GetObjectInfo(object, &cls, &group, nullptr, nullptr);
    // Example: an object attached to group 7 is reported under a name that resolves to 9, while
    // the own object is 2 and the reporter 5. 7 matches none of them, so nothing is mapped and the
    // answer carries handle 0.
    const uint32_t named = groupName[0] != 0 ? m_proc->FindObject(groupName) : 0;
    // An object of another class maps only under its own group: the one the
    // report names, the own object, or the peer that reported it.
    const bool passed = cls != MV_CLASS_PEER && cls != MV_CLASS_GROUP && group != named && group != m_self &&
                        group != r->object;
    if (!passed) {
      mapped = true;
      // The notice is raised only if RemoteIdSet returns nonzero; its action is 1 for a handle and
      // 0 for a withdrawal.
      if (m_node != nullptr && m_node->RemoteIdSet(object, reported, r->object) != 0) {
        m_proc->ObjNotify(r->object, MV_PEER_NOTIFY_SYNCED, object, reported != 0 ? 1 : 0);
      }
      // A peer withdrawing itself gets no answer, and its stored challenge stays as it was.
      if (cls == MV_CLASS_PEER && reported == 0) return;
    }
  }
  r->remoteChallenge = mvPeerGet32(p + 12);
  // The own handle is given only for an object that exists, was mapped and was not being
  // withdrawn. In the other cases the answer still goes out, with handle 0.
  SyncUpdate u{object != 0 && mapped && reported != 0 ? object : 0, mvPeerGet32(p + 4), m_proc->TickCount(), name,
               groupName};
  if (SyncUpdateSend(r, u) != 0 || u.name.empty()) return;
  for (SyncUpdate& q : r->updates) {
    // The queue holds one answer per name. A newer report overwrites the waiting answer, so the
    // peer doesn't get an outdated stamp or handle.
    if (q.name == u.name) {
      q = u;
      SetWork(r, MV_PEER_WORK_UPDATES);
      return;
    }
  }
  // The queue is capped at m_objMax entries; an answer beyond that is dropped.
  if (r->updates.size() >= m_objMax) return;
  r->updates.push_back(u);
  SetWork(r, MV_PEER_WORK_UPDATES);
}

// Closes the exchange: it stores the handle and sends nothing back, so a report and its update
// cannot bounce between the nodes. Stamps and challenge are kept even if the name matches no local
// object.
void CMVClassPeer::RecvSyncUpdate(Record* r, const uint8_t* p, uint32_t n) {
  if (n <= 36) return;
  CMVPeerReader rd(p, n, MV_PEER_SYNC_NAMES);
  const char* name = rd.Str(128);
  const char* groupName = name != nullptr ? rd.Str(128) : nullptr;
  if (groupName == nullptr || mvPeerIsAddrName(name)) return;
  r->echoedStamp = mvPeerGet32(p + 4);
  r->peerStamp = mvPeerGet32(p + 8);
  r->remoteChallenge = mvPeerGet32(p + 12);
  const uint32_t handle = mvPeerGet32(p);
  mvDebugTrace("CMVClassPeer::RecvSyncUpdate: szObj=%s, uObj=%u, uPeer=%u, PeerName=%s, uStamp=%u, sSelf=%s", name,
               handle, r->object, ObjectName(r->object).c_str(), r->peerStamp, m_user.Str());
  const uint32_t object = m_proc->FindObject(name);
  if (object != 0 && m_node != nullptr && m_node->RemoteIdSet(object, handle, r->object) != 0) {
    m_proc->ObjNotify(r->object, MV_PEER_NOTIFY_SYNCED, object, handle != 0 ? 1 : 0);
  }
}

// Remembers an attached object whose report found no room. An object has one entry at most, which
// may hold both flags at once.
void CMVClassPeer::AttachedTableAdd(Record* r, uint32_t object, uint32_t flag) {
  AttachedEntry* entry = nullptr;
  for (AttachedEntry& e : r->table) {
    if (e.object == object) entry = &e;
  }
  if (entry == nullptr) {
    if (r->table.size() == r->table.capacity()) r->table.reserve(r->table.size() + 16);
    r->table.push_back(AttachedEntry{object, 0});
    // The pointer is taken after push_back, since growing the table may move its entries.
    entry = &r->table.back();
  }
  if ((entry->flags & flag) == 0) {
    entry->flags |= flag;
    // Counted only when the flag was not yet set, so tableSync and tableUnsync stay equal to the
    // number of entries carrying each flag. AttachedTableRun relies on that to know when the work
    // is done.
    ++(flag == MV_PEER_WORK_ATTACH_SYNC ? r->tableSync : r->tableUnsync);
  }
  SetWork(r, flag);
}

// Retries the entries that carry the flag. An entry that fails again keeps its flag; the others
// lose it and leave the table once no flag remains.
void CMVClassPeer::AttachedTableRun(Record* r, uint32_t flag) {
  for (AttachedEntry& e : r->table) {
    if ((e.flags & flag) == 0) continue;
    const uint32_t withId = flag == MV_PEER_WORK_ATTACH_SYNC ? 1 : 0;
    if (SyncObj(e.object, r->object, withId) == 0) continue;
    // The handle is forgotten only after the withdrawal is through, as SyncAttached does for one
    // that succeeds at the first attempt.
    if (withId == 0 && m_node != nullptr) m_node->RemoteIdSet(e.object, 0, r->object);
    e.flags &= ~flag;
    --(flag == MV_PEER_WORK_ATTACH_SYNC ? r->tableSync : r->tableUnsync);
  }
  std::erase_if(r->table, [](const AttachedEntry& e) { return e.flags == 0; });
  if (r->table.empty()) r->table = {};
  if ((flag == MV_PEER_WORK_ATTACH_SYNC ? r->tableSync : r->tableUnsync) == 0) ClearWork(r, flag);
}

// Reports or withdraws the objects attached to a peer, and puts those without room into the table
// for AttachedTableRun.
void CMVClassPeer::SyncAttached(Record* r, uint32_t withId) {
  if (m_node == nullptr) return;
  std::vector<uint32_t> objects;
  // Handles are copied out first, so the sends and handle changes below do not depend on the list
  // staying the same during the walk.
  for (MV_LIST_NODE* l = r->attached.head; l != nullptr; l = l->next) objects.push_back(m_node->ObjectOfMember(l));
  for (uint32_t object : objects) {
    if (object == 0) continue;
    if (SyncObj(object, r->object, withId) != 0) {
      if (withId == 0) m_node->RemoteIdSet(object, 0, r->object);
    } else {
      AttachedTableAdd(r, object, withId != 0 ? MV_PEER_WORK_ATTACH_SYNC : MV_PEER_WORK_ATTACH_UNSYNC);
    }
  }
}

// Runs the waiting work of one record. A flag is cleared only after its step reports success, so
// whatever fails is still due on the next pass.
void CMVClassPeer::SendMaskInst(Record* r) {
  if ((r->work & MV_PEER_WORK_SYNC) != 0 && SyncObj(r->object, 0, 1) != 0) ClearWork(r, MV_PEER_WORK_SYNC);
  if ((r->work & MV_PEER_WORK_STATUS) != 0 && SendStatus(r) != 0) ClearWork(r, MV_PEER_WORK_STATUS);
  if ((r->work & MV_PEER_WORK_UPDATES) != 0) {
    while (!r->updates.empty() && SyncUpdateSend(r, r->updates.front()) != 0) r->updates.pop_front();
    if (r->updates.empty()) ClearWork(r, MV_PEER_WORK_UPDATES);
  }
  if ((r->work & MV_PEER_WORK_ATTACH_SYNC) != 0) AttachedTableRun(r, MV_PEER_WORK_ATTACH_SYNC);
  if ((r->work & MV_PEER_WORK_ATTACH_UNSYNC) != 0) AttachedTableRun(r, MV_PEER_WORK_ATTACH_UNSYNC);
}

// Collects indexes rather than records, then looks each one up again, because work done for one
// record may change the list or another record's flags.
void CMVClassPeer::DispAll() {
  std::vector<uint32_t> due;
  for (MV_LIST_NODE* n = m_disp.head; n != nullptr; n = n->next) {
    due.push_back(IndexOf(RecordAt(n, offsetof(Record, dispLink))));
  }
  for (uint32_t i : due) {
    if (Record* r = RecordOf(i); r != nullptr && r->work != 0) SendMaskInst(r);
  }
}

// For a peer that is only created, this flags a status query; in other states it repeats the sync
// report, without retrying a failure. Returns 0 only for an unknown index.
uint32_t CMVClassPeer::CheckPeer(uint32_t priv) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  if (r->status == MV_PEER_CREATED) {
    m_proc->SetDispFlags(r->object, MV_PEER_DISP_STATUS);
  } else {
    SyncObj(r->object, 0, 1);
  }
  return 1;
}

// Tells a peer that it addressed an object unknown here, with that object's handle at offset 4. A
// priority out of range falls back to 0. The counter rises even if there is no socket to send on.
uint32_t CMVClassPeer::SendNoObject(uint32_t priv, uint32_t prio, uint32_t, uint32_t object, uint32_t value) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  uint8_t buf[16];
  CMVPeerWriter w(buf, sizeof(buf));
  w.Put32(4, object);
  w.Reserve(16);
  MV_SOCK_IO io{};
  io.uMethod = MV_PEER_METH_UNKNOWN_OBJECT;
  io.uPrio = prio < MV_SOCK_PRIOS ? prio : 0;
  io.uValue = value;
  io.uSize = w.Size();
  io.pData = buf;
  if (r->sock != MV_PEER_NO_SOCKET) m_sockets->Send(r->sock, &io, 0);
  ++m_noObject;
  return 1;
}

// Tells the application that an object gained (action 1) or lost (0) its remote handle. Only
// objects with the notice flag in field 0 take part, and reply handle 0 means no answer is
// expected.
void CMVClassPeer::ExtRequestSync(uint32_t object, uint32_t peer, uint32_t action) {
  uint32_t flags = 0;
  if (m_proc->GetObjectField(object, 0, &flags) == 0 || (flags & MV_PEER_FLAG_SYNC_NOTICE) == 0) return;
  mvDebugTrace("ExtRequestSync: szObj=%s, uAction=%u", ObjectName(object).c_str(), action);
  if (m_textMode != 0) {
    char text[32];
    std::snprintf(text, sizeof(text), "(Action){%u}", action);
    m_proc->ObjExtRequest(object, MV_METH_EXT_SYNC, text, 0, 0, peer, m_textMode);
  } else {
    m_proc->ObjExtRequest(object, MV_METH_EXT_SYNC, &action, sizeof(action), 0, peer, m_textMode);
  }
}

// Reacts to a peer's handle arriving (mapped nonzero) or going away. A client sets the status
// itself; a server leaves it alone on arrival and, when a peer past the created state loses its
// handle, logs it out.
void CMVClassPeer::PeerOnline(Record* r, uint32_t mapped) {
  if (m_server == 0) {
    if (mapped != 0) {
      // The status must rise before SyncAttached, because SyncObj skips objects whose peer is not
      // online.
      SetStatus(r, MV_PEER_ONLINE);
      SyncAttached(r, 1);
      if (m_node != nullptr) m_node->GroupPeerOnline(r->object, 1);
      return;
    }
    // Here the order is reversed: withdrawals must go out while the peer still counts as online,
    // or SyncObj would skip them.
    SyncAttached(r, 0);
    if (m_node != nullptr) m_node->GroupPeerOnline(r->object, 0);
    // The server peer, and peers flagged as server or address, stay reachable and need no new
    // status query.
    const bool keep = IsServerPeer(r) || (r->flags & (MV_PEER_FLAG_SERVER | MV_PEER_FLAG_ADDR)) != 0;
    SetStatus(r, keep ? MV_PEER_REACHABLE : MV_PEER_CREATED);
    return;
  }
  if (mapped != 0) {
    if (r->status >= MV_PEER_REACHABLE) {
      SyncAttached(r, 1);
      if (m_node != nullptr) m_node->GroupPeerOnline(r->object, 1);
    }
    return;
  }
  if (r->status <= MV_PEER_CREATED) {
    SyncAttached(r, 0);
    if (m_node != nullptr) m_node->GroupPeerOnline(r->object, 0);
    SetStatus(r, MV_PEER_CREATED);
  } else {
    LogoutAtServer(r);
  }
}

void CMVClassPeer::OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) {
  if (m_proc == nullptr) return;
  // The index one past the peers stands for the node's own object.
  if (priv == PeerCount()) {
    if (code == MV_NOTIFY_ADDED && m_self != 0) {
      if (m_sockets->SetSelfName(ObjectName(m_self).c_str()) == 0) {
        mvLogOut(0, "Node: ClassPeer, Notify create, Set socket name failed!");
      }
      for (MV_LIST_NODE* n = m_used.head; n != nullptr; n = n->next) {
        Record* r = RecordAt(n, offsetof(Record, link));
        // SyncObj returns 1 without sending while there is no own object, so no retry flag was set
        // for these peers. Their reports have to be sent here.
        if (r->status >= MV_PEER_REACHABLE && SyncObj(r->object, 0, 1) == 0) SetWork(r, MV_PEER_WORK_SYNC);
      }
    } else if (code == MV_NOTIFY_DELETED) {
      m_sockets->SetSelfName("");
    }
    return;
  }
  Record* r = RecordOf(priv);
  if (r == nullptr) return;
  switch (code) {
    case MV_NOTIFY_ADDED:
      if (m_server == 0 && !IsServerPeer(r) && (r->flags & (MV_PEER_FLAG_SERVER | MV_PEER_FLAG_ADDR)) == 0) {
        m_proc->SetDispFlags(r->object, MV_PEER_DISP_STATUS);
      }
      break;
    case MV_NOTIFY_DELETED:
      // The peer's own withdrawal needs the reachable state and therefore precedes SetStatus.
      // SyncAttached runs afterwards, so for non-peer objects SyncObj returns 1 without sending
      // and only the local handles are cleared.
      SyncObj(r->object, 0, 0);
      SetStatus(r, MV_PEER_CREATED);
      SyncAttached(r, 0);
      if (m_node != nullptr) m_node->GroupPeerOnline(r->object, 0);
      break;
    case MV_NOTIFY_REMOTE_ID:
      if (m_server == 0 && IsServerPeer(r) && p2 != 0) {
        // A login that was waiting for the server's handle can go ahead now; a client already
        // logged in reports itself active instead.
        if (m_logining != 0) {
          m_proc->SetDispFlags(r->object, MV_PEER_DISP_LOGIN);
        } else if (LoggedIn()) {
          SendActive();
        }
      }
      PeerOnline(r, p2);
      break;
    case MV_NOTIFY_WAITER:
      if (p1 == MV_PEER_WAIT_LOGIN) {
        // p2 is the reply handle of the login request; with 0 there is nobody to answer.
        if (p2 == 0) break;
        m_logining = m_sending = m_loginWaiter = 0;
        m_proc->ObjReply(r->object, MV_PEER_ERR_TIMEOUT, nullptr, 0, p2, m_textMode);
        WipeLogin();
      } else if (p1 == MV_PEER_WAIT_STATUS) {
        // An unanswered status query is repeated at once, or flagged as work if there is no room.
        if (SendStatus(r) == 0) SetWork(r, MV_PEER_WORK_STATUS);
        ExtRequestError(r, MV_METH_PEER_LOGIN, MV_PEER_ERR_LOST);
      } else if (p1 == MV_PEER_WAIT_CALL) {
        m_proc->ObjReply(r->object, MV_PEER_ERR_TIMEOUT, nullptr, 0, p2, m_textMode);
      }
      break;
    case MV_PEER_NOTIFY_SYNCED:
      ExtRequestSync(p1, r->object, p2);
      break;
    case MV_PEER_NOTIFY_DROP:
      if (m_server == 0) {
        // A client asks the server again where the peer is. A server instead deletes a peer that
        // never got past the created state and logs out the others.
        if (SendStatus(r) == 0) SetWork(r, MV_PEER_WORK_STATUS);
      } else if (r->status <= MV_PEER_CREATED) {
        m_proc->DeleteObject(r->object);
      } else {
        LogoutAtServer(r);
      }
      break;
    case MV_PEER_NOTIFY_SERVER_DROP:
    case MV_PEER_NOTIFY_SERVER_CLOSED:
      if (m_server != 0) break;
      if (LoggedIn()) {
        ExtRequestError(r, MV_METH_PEER_LOGIN, MV_PEER_ERR_LOST);
      } else if (m_logining != 0) {
        // With a login still pending, the report is sent again, since the login continues when the
        // server's handle arrives.
        SyncObj(r->object, 0, 1);
      }
      break;
    default:
      break;
  }
}
