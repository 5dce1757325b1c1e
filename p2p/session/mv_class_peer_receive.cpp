// The peer class's receive dispatch with its admission test, the node's send
// and receive through a record's socket, dispatch flags and the timer.
#include <cstring>

#include "p2p/session/mv_class_peer.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"

namespace {
// Seconds without activity after which Send asks for a status or sync dispatch.
constexpr uint32_t kQuiet = 8;
}

// Tests admission and records activity in one step, so a refused peer does not extend its life and
// still runs into the idle limits. A server admits reachable peers only. A client admits its
// server and flagged servers even before login, as the login needs them, and other peers only when
// logged in.
bool CMVClassPeer::HelperTouch(Record* r) {
  bool admitted = false;
  if (m_server == 0) {
    admitted = IsServerPeer(r) || (r->flags & MV_PEER_FLAG_SERVER) != 0 ||
               (LoggedIn() && r->status >= MV_PEER_REACHABLE);
  } else {
    admitted = r->status >= MV_PEER_REACHABLE;
  }
  if (admitted) r->lastActive = m_second;
  return admitted;
}

uint32_t CMVClassPeer::OnReceive(uint32_t, uint32_t prio, uint32_t method, uint32_t, uint32_t mode, uint32_t peer) {
  if (mode != 0 || m_recv.empty()) return 0;
  Record* r = RecordOfObject(peer);
  if (r == nullptr || r->sock == MV_PEER_NO_SOCKET) return 0;
  // Only the message of this event: a data object's message ahead of it on
  // the same priority stays for its owner. The method alone does not tell
  // them apart (data and sync reports share a number), and answering 0 would
  // have the socket drop that message.
  uint32_t head = 0;
  if (m_sockets->ReceiveHead(r->sock, prio, &head, nullptr) > 0 && head != 0) {
    uint32_t cls = MV_NODE_MODULES;
    if (m_proc->GetObjectInfo(head, &cls, nullptr, nullptr, nullptr) == 0 || cls != MV_CLASS_PEER) return 1;
  }
  MV_SOCK_IO io{};
  io.uPrio = prio;
  io.uMethod = static_cast<uint16_t>(method <= MV_PEER_METH_NOAUTH ? method : 0xFFFF);
  io.uSize = MV_PEER_RECV_SIZE - 1;
  io.pData = m_recv.data();
  const int32_t got = m_sockets->Receive(r->sock, &io);
  if (got <= 0) return 0;
  io.uSize = static_cast<uint32_t>(got);
  // A login request carries a password: no message outlives its handling.
  struct WipeAfter {
    uint8_t* data;
    size_t size;
    ~WipeAfter() { explicit_bzero(data, size); }
  } wipe{io.pData, io.uSize};
  const bool server = m_server != 0;
  switch (io.uMethod) {
    case MV_PEER_METH_ACTIVE:
      if (server && !HelperTouch(r)) SendReplyNoAuth(r);
      break;
    case MV_PEER_METH_SYNC_REPORT:
      RecvSyncReport(r, io.pData, io.uSize);
      break;
    case MV_PEER_METH_SYNC_UPDATE:
      RecvSyncUpdate(r, io.pData, io.uSize);
      break;
    case MV_PEER_METH_LOGIN_REQUEST:
      if (server) RecvLoginRequest(r, io);
      break;
    case MV_PEER_METH_LOGIN_REPLY:
      if (!server) RecvLoginReply(r, io);
      break;
    case MV_PEER_METH_LOGOUT:
      if (server && r->status >= MV_PEER_REACHABLE) LogoutAtServer(r);
      break;
    case MV_PEER_METH_STATUS_REQUEST:
      if (!server) break;
      if (HelperTouch(r)) {
        RecvStatusRequest(r, io);
      } else {
        SendReplyNoAuth(r);
      }
      break;
    case MV_PEER_METH_STATUS_REPLY:
      if (!server && HelperTouch(r)) RecvStatusReply(r, io);
      break;
    case MV_PEER_METH_CALL_REQUEST:
    case MV_PEER_METH_MESSAGE:
      if (HelperTouch(r)) {
        io.uMethod == MV_PEER_METH_CALL_REQUEST ? RecvCallRequest(r, io) : RecvMessage(r, io);
      } else if (server) {
        SendReplyNoAuth(r);
      }
      break;
    case MV_PEER_METH_CALL_REPLY:
      if (HelperTouch(r)) RecvCallReply(r, io);
      break;
    case MV_PEER_METH_UNKNOWN_OBJECT:
      if (io.uSize == 16 && m_node != nullptr) m_node->RemoteIdDrop(r->object, mvPeerGet32(io.pData + 4));
      break;
    case MV_PEER_METH_NOAUTH:
      if (!server) RecvNoAuth(r, io.uSize);
      break;
    default:
      break;
  }
  return 1;
}

// Sends through the record's socket and returns a negative code if it cannot: -3 for an index out
// of range, -4 on a client without login, -5 for a missing record, object or socket.
int32_t CMVClassPeer::Send(uint32_t priv, MV_SOCK_IO* io, uint32_t flags, uint32_t local) {
  if (priv >= PeerCount()) return -3;
  Record* r = RecordOf(priv);
  if (r == nullptr) return -5;
  if (m_server == 0) {
    // Before login a client may send only to its server, which is how the login request itself
    // gets out.
    if (!LoggedIn() && !IsServerPeer(r)) {
      mvDebugTrace("CMVClassPeer::Send, No login, uPrivID=%u, m_uPrivSvr=%u, m_uLoginCount=%u", priv, m_privSvr,
                   m_loginCount);
      return -4;
    }
    // Traffic to a quiet peer triggers a status or sync dispatch. Setting lastActive limits this
    // to once in 8 seconds: after activity at 100, a send at 107 does nothing, one at 108 sets the
    // flag, and the next can do so at 116.
    if ((r->status == MV_PEER_CREATED || r->status == MV_PEER_REACHABLE) && m_second - r->lastActive >= kQuiet) {
      m_proc->SetDispFlags(r->object, r->status == MV_PEER_CREATED ? MV_PEER_DISP_STATUS : MV_PEER_DISP_SYNC);
      r->lastActive = m_second;
    }
  }
  if (io->ulObject == 0) {
    mvDebugTrace("ClassPeer: Send. Peer object is null");
    return -5;
  }
  if (local != 0 || r->sock == MV_PEER_NO_SOCKET) return -5;
  return m_sockets->Send(r->sock, io, flags);
}

int32_t CMVClassPeer::Receive(uint32_t priv, MV_SOCK_IO* io, uint32_t, uint32_t local) {
  if (priv >= PeerCount()) return -3;
  Record* r = RecordOf(priv);
  // HelperTouch also refreshes lastActive, so a read attempt by an admitted peer counts as
  // activity even if no message is there.
  if (r == nullptr || !HelperTouch(r)) {
    mvDebugTrace("ClassPeer::Receive, iRet=%d", -5);
    return -5;
  }
  if (local != 0 || r->sock == MV_PEER_NO_SOCKET) return -5;
  return m_sockets->Receive(r->sock, io);
}

// Several flags may arrive together, and each is handled on its own in a fixed order.
uint32_t CMVClassPeer::OnDisp(uint32_t priv, uint32_t flags) {
  Record* r = RecordOf(priv);
  if (r == nullptr) return 0;
  if ((flags & MV_PEER_DISP_STATUS) != 0) {
    if (r->status == MV_PEER_CREATED) {
      // When the status could not be sent, it is left as pending work, provided the record still
      // has an object after the attempt.
      if (SendStatus(r) == 0 && r->object != 0) SetWork(r, MV_PEER_WORK_STATUS);
    } else {
      mvDebugTrace("CMVClassPeer::OnDisp, uPrivID=%u, uStatus=%u", priv, r->status);
    }
  }
  if ((flags & MV_PEER_DISP_SYNC) != 0 && r->status == MV_PEER_REACHABLE) SyncPeerObject(r);
  if ((flags & MV_PEER_DISP_LOGIN) != 0) DispLogin(r);
  if ((flags & MV_PEER_DISP_STATUS_ALL) != 0) {
    for (MV_LIST_NODE* n = m_used.head; n != nullptr; n = n->next) {
      Record* o = RecordAt(n, offsetof(Record, link));
      // The server's peer keeps its state, because the login just made depends on it.
      if (IsServerPeer(o)) continue;
      SetStatus(o, MV_PEER_CREATED);
      m_proc->SetDispFlags(o->object, MV_PEER_DISP_STATUS);
    }
  }
  return 0;
}

void CMVClassPeer::OnTimer(uint32_t seconds) {
  // Set first, since all idle times are measured against m_second, including those in the work
  // DispAll starts.
  m_second = seconds;
  DispAll();
  if (m_server == 0) {
    Record* svr = RecordOf(m_privSvr);
    if (svr == nullptr) return;
    if (LoggedIn()) {
      // The age is reset only after a successful send, so a failed keep-alive is tried again on
      // the next tick. With m_expire at 30 the first attempt falls on the 30th tick.
      if (++m_activeAge >= m_expire && SendActive() != 0) {
        mvDebugTrace("ClassPeer::OnTimer, HelperCheckActive, m_uActiveAge=%u", m_activeAge);
        m_activeAge = 0;
      }
      if (seconds % 3 == 0) HelperCheckActive();
    } else if (m_logining != 0) {
      // Repeated on each tick while a login is pending and not yet complete.
      SyncObj(svr->object, 0, 1);
    }
  } else if (m_self != 0 && ++m_expireCheck >= 3) {
    // The server's idle check runs on every third tick, so a peer can outlast its limit by a few
    // ticks.
    m_expireCheck = 0;
    HelperCheckExpire();
  }
  SockNewExpire();
}
