// The connect records: what a client sends to reach its server and a peer,
// how the server passes them between clients, and how each side answers.
#include <cstring>

#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_relay_header.h"
#include "p2p/transport/mv_socket_connect.h"
#include "p2p/transport/mv_trace.h"

namespace {

// port2 is left out of the comparison, so addresses differing only there count as equal.
bool SameAddr(const MV_ADDR& a, const MV_ADDR& b) {
  return std::memcmp(a.ip, b.ip, sizeof(a.ip)) == 0 && a.port == b.port;
}

// Holds the printable form of an address for a trace call. As a temporary it lives until the end
// of the full expression, so text may be passed as an argument but not kept. An address that
// cannot be formatted gives an empty string.
struct Display {
  explicit Display(const MV_ADDR& a) {
    if (mvAddrToDisplay(&a, text, sizeof(text)) == 0) text[0] = 0;
  }
  char text[64];
};

}  // namespace

int32_t CMVSocketConnect::SendRecord(uint32_t type, const MV_CNNT_RECORD& r, const MV_ADDR& to, const MV_ADDR* via,
                                     uint32_t hole) {
  // Callers may pass MV_ADDR_TYPE_NONE; it ends here as a failed send, before a driver is looked
  // up.
  if (type >= MV_ADDR_TYPES) return -1;
  uint8_t bytes[MV_CONTROL_RECORD_SIZE];
  mvCnntWrite(r, bytes);
  // The buffer wraps bytes on this stack frame, which are gone once SendRecord returns.
  MV_BUF buf{bytes, 0, sizeof(bytes), sizeof(bytes), 0};
  return DriverOf(type)->Send(&to, &buf, via, hole);
}

// A null peer means the server itself: a MainRequest goes out to confirm this type as the main
// one, answered in SockMainReply. For a real peer two records leave, one for the server to pass on
// and one addressed to the peer. The result is true only if the driver reports bytes sent for the
// server's copy.
bool CMVSocketConnect::SockCnntSend(uint32_t type, MV_PEER* peer) {
  MV_CNNT_RECORD r{};
  if (peer == nullptr) {
    r.action = SOCK_ACT_MainRequest;
    r.flags = 0x05;
    r.type = 0;
    r.srcMain = m_proc.TypeEntry(type)->addr;
    r.dstMain = m_proc.SvrAddr();
    return SendRecord(type, r, m_proc.SvrAddr(), nullptr, 0) > 0;
  }
  r.action = SOCK_ACT_CnntRequestUp;
  r.flags = 0x15;
  // On a type other than the main one the sender's address differs from srcMain, so it is named in
  // srcTunnel; CnntRequestUp accepts the record by either address.
  if (type != m_proc.MainType()) {
    r.flags |= SOCK_ACT_F_SRC_TUNNEL;
    r.srcTunnel = m_proc.TypeEntry(type)->addr;
  }
  // The type the peer last offered in its reply (SockCnntReplyDown), which the called client tries
  // first.
  r.type = static_cast<uint8_t>(peer->uRemoteType);
  r.srcMain = m_proc.MainAddr();
  r.dstMain = peer->addrMain;
  const MV_ADDR target = peer->addrTarget;
  const int32_t up = SendRecord(type, r, target, &target, peer->uHole);
  // The direct request opens the own NAT toward the peer; only the server's copy counts.
  r.action = SOCK_ACT_CnntRequest;
  SendRecord(type, r, peer->addrMain, &target, peer->uHole);
  return up > 0;
}

// Sends one CnntRequest straight to an address learned from the other side, without the server's
// copy that SockCnntSend adds. The receiver's CnntReply is what completes the connection.
void CMVSocketConnect::SockConnectFast(uint32_t type, const MV_ADDR* peerMain, const MV_ADDR* to, uint32_t hole) {
  if (type >= MV_ADDR_TYPES || peerMain == nullptr || to == nullptr) return;
  mvDebugTrace("CMVSocketProc::SockConnectFast 0");
  MV_CNNT_RECORD r{};
  r.action = SOCK_ACT_CnntRequest;
  // 0x15 includes SOCK_ACT_F_HOLE_REQ (0x10), so the receiver sees a hole request whatever the
  // hole argument is; with the tunnel flag below it becomes 0x17.
  r.flags = 0x15;
  r.srcMain = m_proc.MainAddr();
  r.dstMain = *peerMain;
  if (type != m_proc.MainType()) {
    r.flags |= SOCK_ACT_F_SRC_TUNNEL;
    r.srcTunnel = m_proc.TypeEntry(type)->addr;
  }
  SendRecord(type, r, *to, nullptr, hole);
}

void CMVSocketConnect::ActSwitch(uint32_t type, const MV_ADDR* from, MV_BUF* record) {
  if (type >= MV_ADDR_TYPES || from == nullptr || record == nullptr || record->data == nullptr) return;
  if (record->offset > record->size || record->length > record->size - record->offset ||
      record->length < MV_CONTROL_RECORD_SIZE) {
    return;
  }
  MV_CNNT_RECORD r = mvCnntRead(record->data + record->offset);
  const bool server = m_proc.IsServer();
  switch (r.action) {
    case SOCK_ACT_CnntTrying:
      if (!server) SockCnntTrying(type, *from, r);
      break;
    case SOCK_ACT_CnntRequest:
      if (!server) SockCnntRequest(type, *from, r);
      break;
    case SOCK_ACT_CnntReply:
      if (!server) SockCnntReply(type, *from, r);
      break;
    case SOCK_ACT_CnntRequestUp:
      if (server) CnntRequestUp(type, *from, r);
      break;
    case SOCK_ACT_CnntRequestDown:
      if (!server) SockCnntRequestDown(type, *from, r);
      break;
    case SOCK_ACT_CnntReplyUp:
      if (server) CnntReplyUp(type, *from, r);
      break;
    case SOCK_ACT_CnntReplyDown:
      if (!server) SockCnntReplyDown(type, *from, r);
      break;
    case SOCK_ACT_MainRequest:
      if (server) MainRequest(type, *from, r);
      break;
    case SOCK_ACT_MainReply:
      if (!server) SockMainReply(type, *from, r);
      break;
    default:
      break;
  }
}

// ---- server ----

void CMVSocketConnect::CnntRequestUp(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  // In the sender's own name; through another type (a relay) only for a peer the client
  // asked for from its own address just before: the tunnel the record names proves nothing.
  const bool own = SameAddr(r.srcMain, from);
  const bool tunnel = !own && (r.flags & SOCK_ACT_F_SRC_TUNNEL) != 0 && SameAddr(r.srcTunnel, from) &&
                      Asked(r.srcMain, r.dstMain);
  if ((!own && !tunnel) || !KnownClient(r.dstMain)) {
    mvDebugTrace("CMVSocketProc::CnntRequestUp, refused");
    return;
  }
  if (own) AskedNote(r.srcMain, r.dstMain);
  r.action = SOCK_ACT_CnntRequestDown;
  SendRecord(type, r, r.dstMain, nullptr, 0);
}

void CMVSocketConnect::AskedNote(const MV_ADDR& client, const MV_ADDR& peer) {
  AskedEntry* slot = nullptr;
  for (AskedEntry& e : m_asked) {
    if (SameAddr(e.client, client) && SameAddr(e.peer, peer)) {
      slot = &e;
      break;
    }
    if (slot == nullptr || Now() - e.stamp > Now() - slot->stamp) slot = &e;
  }
  if (m_asked.size() < kAskedMax && (slot == nullptr || !SameAddr(slot->client, client) ||
                                     !SameAddr(slot->peer, peer))) {
    m_asked.push_back(AskedEntry{client, peer, Now()});
    return;
  }
  *slot = AskedEntry{client, peer, Now()};
}

bool CMVSocketConnect::Asked(const MV_ADDR& client, const MV_ADDR& peer) {
  for (const AskedEntry& e : m_asked) {
    if (SameAddr(e.client, client) && SameAddr(e.peer, peer)) return Now() - e.stamp <= kAskedSec;
  }
  return false;
}

// Replies keep the src and dst of the original request, so here the sender must be dst and the
// record goes on to src, the caller.
void CMVSocketConnect::CnntReplyUp(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  if (!SameAddr(r.dstMain, from) || !KnownClient(r.srcMain)) {
    mvDebugTrace("CMVSocketProc::CnntReplyUp, refused");
    return;
  }
  r.action = SOCK_ACT_CnntReplyDown;
  SendRecord(type, r, r.srcMain, nullptr, 0);
}

void CMVSocketConnect::MainRequest(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  if (!m_mainBudget.Take(from, Now(), m_proc.PeerSearch(&from) != nullptr)) return;
  r.flags |= SOCK_ACT_F_SRC_TUNNEL;
  r.action = SOCK_ACT_MainReply;
  r.srcTunnel = from;
  SendRecord(type, r, from, nullptr, 0);
}

// ---- called client ----

void CMVSocketConnect::SockCnntRequestDown(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  // Picks a local type for the caller's request, then answers twice: a Trying record directly to
  // the caller if the type is ready, and a ReplyUp through the server in any case.
  if (!SameAddr(from, m_proc.SvrAddr())) {
    mvDebugTrace("CMVSocketProc::SockCnntRequestDown: not from the server");
    return;
  }
  uint32_t hole = 0;
  if (r.flags & SOCK_ACT_F_HOLE_REQ) {
    hole = 1;
    mvDebugTrace("CMVSocketProc::SockCnntRequestDown: Has ipv4 hole flag.");
  }
  // The local type: from the one the caller asks for, within the own main family.
  const uint32_t main = m_proc.MainType();
  // Types 0 to 2 serve IPv4 peers and 3 to 5 IPv6 peers; first is the start of the own family.
  const uint32_t first = mvAddrType(&m_proc.MainAddr()) == MV_ADDR_IPV4 ? 0 : 3;
  // Lifts a type to the main type when both are in the same family and the main one is higher:
  // with main 2, type 0 becomes 2, while type 4 stays 4.
  auto raise = [&](uint32_t t) {
    return t < MV_ADDR_TYPES && main < MV_ADDR_TYPES && (t < 3) == (main < 3) && main > t ? main : t;
  };
  uint32_t chosen = MV_ADDR_TYPE_NONE;
  bool ready = false;
  MV_ADDR own{};
  uint32_t t = raise(r.type < MV_ADDR_TYPES ? r.type : first);
  // Walks upward through the own family, one bit of visited per type. A type asked for outside it
  // is tried first and then the walk restarts at first: with first 0, main 0 and type 4 asked for,
  // the order is 4, 0, 1, 2.
  for (uint32_t visited = 0; t < MV_ADDR_TYPES && (visited & (1u << t)) == 0;) {
    visited |= 1u << t;
    MV_ADDR_TYPE_ENTRY* e = m_proc.TypeEntry(t);
    if (e->uTryLimit <= 3600) {
      if (e->uStatus == MV_ADDR_STATUS_READY) {
        chosen = t;
        ready = true;
        own = e->addr;
        break;
      }
      // A type still coming up is good enough to offer, but ready stays false, so no tunnel
      // address is sent with it.
      if (e->uStatus == MV_ADDR_STATUS_ENABLING || EnableType(t) != 0) {
        chosen = t;
        break;
      }
    }
    t = raise(t >= first && t < first + 3 ? (t + 1 < first + 3 ? t + 1 : MV_ADDR_TYPE_NONE) : first);
  }
  // No type was usable. A peer believed connected whose last try is at least kReconnectSec old is
  // reset and queued for a new connect, and the reply falls back to the main type, which may
  // itself be NONE.
  if (chosen >= MV_ADDR_TYPES) {
    MV_PEER* peer = m_proc.PeerSearch(&r.srcMain);
    if (peer != nullptr) {
      if (peer->uAddrType < MV_ADDR_TYPES && Now() - peer->uTryStamp >= kReconnectSec) {
        mvDebugTrace("CMVSocketProc::SockCnntRequestDown: uAddrType=%u, Reconnect peer", type);
        SockPeerReset(peer);
        m_proc.PostOwn(MV_SOCK_MSG_CONNECT_PEER, peer->uSock, 0);
      }
      // Comes after SockPeerReset so that the flag from this request is the one that stands.
      peer->uHole = hole;
    }
    chosen = main;
  }
  // Sent from the chosen type to the address the caller can be reached at; SockCnntTrying there
  // replies with a direct request. 0x25 includes SOCK_ACT_F_HOLE (0x20).
  if (chosen < MV_ADDR_TYPES && m_proc.TypeEntry(chosen)->uStatus == MV_ADDR_STATUS_READY) {
    MV_CNNT_RECORD t65{};
    t65.action = SOCK_ACT_CnntTrying;
    t65.flags = 0x25;
    t65.type = static_cast<uint8_t>(chosen);
    t65.srcMain = r.srcMain;
    t65.dstMain = r.dstMain;
    const MV_ADDR to = (r.flags & SOCK_ACT_F_SRC_TUNNEL) ? r.srcTunnel : r.srcMain;
    SendRecord(chosen, t65, to, nullptr, hole);
  }
  r.type = static_cast<uint8_t>(chosen < MV_ADDR_TYPES ? chosen : MV_ADDR_TYPE_NONE);
  r.action = SOCK_ACT_CnntReplyUp;
  if (ready) {
    r.flags |= SOCK_ACT_F_DST_TUNNEL;
    r.dstTunnel = own;
  }
  r.flags |= SOCK_ACT_F_HOLE;
  SendRecord(type, r, from, nullptr, hole);
}

// ---- caller ----

void CMVSocketConnect::SockCnntReplyDown(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  // The caller's end of the exchange: learns which type the peer chose and, if still trying, sends
  // a direct request to the address the peer named.
  if (!SameAddr(from, m_proc.SvrAddr())) {
    mvDebugTrace("CMVSocketProc::SockCnntReplyDown: not from the server");
    return;
  }
  mvDebugTrace("CMVSocketProc::SockCnntReplyDown: uAddrType=%u, uAction=SOCK_ACT_CnntReplyDown", type);
  // dstMain is the called peer, since the record still describes the caller's request.
  MV_PEER* peer = m_proc.PeerSearch(&r.dstMain);
  if (peer == nullptr) {
    mvDebugTrace("CMVSocketProc::SockCnntReplyDown: Search peer no find. DstMain.Port=%u", r.dstMain.port);
    return;
  }
  if (r.flags & SOCK_ACT_F_HOLE) {
    peer->uHole = 1;
    mvDebugTrace("CMVSocketProc::SockCnntReplyDown: Has ipv4 hole flag.");
  }
  if (peer->uAddrType < MV_ADDR_TYPES) return;
  // Stored even when no try is running, so the next SockCnntSend asks for this type.
  peer->uRemoteType = r.type;
  if (peer->uAddrTrying >= MV_ADDR_TYPES) return;
  // Without a tunnel address the peer had no ready type to name, and its main address is used.
  const MV_ADDR to = (r.flags & SOCK_ACT_F_DST_TUNNEL) ? r.dstTunnel : peer->addrMain;
  SockConnectFast(SendType(peer->uAddrTrying), &peer->addrMain, &to, peer->uHole);
}

// ---- either client ----

void CMVSocketConnect::SockCnntRequest(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  mvDebugTrace("CMVSocketProc::SockCnntRequest: uAddrType=%u, uAction=SOCK_ACT_CnntRequest, szAddr=%s", type,
               Display(from).text);
  uint32_t hole = 0;
  if (r.flags & SOCK_ACT_F_HOLE_REQ) {
    hole = 1;
    mvDebugTrace("CMVSocketProc::SockCnntRequest: Has ipv4 hole flag.");
  }
  const MV_ADDR srcMain = r.srcMain;
  const bool namedTunnel = (r.flags & SOCK_ACT_F_SRC_TUNNEL) != 0 && SameAddr(r.srcTunnel, from);
  r.flags |= 0x2A;
  r.action = SOCK_ACT_CnntReply;
  r.srcTunnel = from;
  r.dstTunnel = m_proc.TypeEntry(type)->addr;
  SendRecord(type, r, from, nullptr, hole);
  // The requester's address on another type: its relayed packets may follow before it is a peer.
  if (namedTunnel) m_proc.TunnelNote(srcMain, from);
  MV_PEER* peer = m_proc.PeerSearch(&srcMain);
  if (peer == nullptr) return;
  peer->uHole = hole;
  peer->uLastRecv = Now();
  if (peer->uAddrType >= MV_ADDR_TYPES) SockConnectFast(type, &peer->addrMain, &from, hole);
}

void CMVSocketConnect::SockCnntTrying(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  mvDebugTrace("CMVSocketProc::SockCnntTrying: uAddrType=%u, uAction=SOCK_ACT_CnntTrying, szAddr=%s", type,
               Display(from).text);
  // In a Trying record dstMain is the called client that sent it, and so the peer to look up here.
  MV_PEER* peer = m_proc.PeerSearch(&r.dstMain);
  if (peer == nullptr) return;
  if (r.flags & SOCK_ACT_F_HOLE) {
    peer->uHole = 1;
    mvDebugTrace("CMVSocketProc::SockCnntTrying: Has ipv4 hole flag.");
  }
  if (peer->uAddrType >= MV_ADDR_TYPES) SockConnectFast(type, &peer->addrMain, &from, peer->uHole);
}

void CMVSocketConnect::SockCnntReply(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD& r) {
  mvDebugTrace("CMVSocketProc::SockCnntReply: uAddrType=%u, uAction=SOCK_ACT_CnntReply, szAddr=%s", type,
               Display(from).text);
  mvLogOut(3,
           "SocketProc: SockCnntReply. AddrType=%u, AddrSrcMain=%s, AddrSrcTunnel=%s, AddrDstMain=%s, "
           "AddrDstTunnel=%s",
           type, Display(r.srcMain).text, Display(r.srcTunnel).text, Display(r.dstMain).text,
           Display(r.dstTunnel).text);
  MV_PEER* peer = m_proc.PeerSearch(&r.dstMain);
  if (peer == nullptr) return;
  // A connected peer with no try running keeps its path, so late or duplicate replies cannot move
  // it.
  if (peer->uAddrType < MV_ADDR_TYPES && peer->uAddrTrying >= MV_ADDR_TYPES) {
    mvDebugTrace("CMVSocketProc::SockCnntReply: peer not connecting, ignored");
    return;
  }
  // The address the peer saw this node at. If it differs from the own main address, the driver is
  // told of the path through Tunnel.
  peer->addrSeen = r.srcTunnel;
  if (!SameAddr(peer->addrSeen, m_proc.MainAddr())) DriverOf(type)->Tunnel(&r.dstMain, &from, &peer->addrSeen);
  // From here the peer counts as connected on the type the reply arrived by: the try ends, its
  // stamps restart and it leaves the pending list before the event is posted.
  peer->addrDst = from;
  peer->uAddrType = type;
  peer->uAddrTrying = MV_ADDR_TYPE_NONE;
  peer->uRemoteType = MV_ADDR_TYPE_NONE;
  const uint32_t now = Now();
  peer->uTryStamp = peer->uLastSend = peer->uLastRecv = now;
  m_proc.PendingRemove(peer);
  if (r.flags & SOCK_ACT_F_HOLE) {
    peer->uHole = 1;
    mvDebugTrace("CMVSocketProc::SockCnntReply: Has ipv4 hole flag.");
  }
  m_proc.PostOwn(MV_SOCK_MSG_EVENT_CONNECT, peer->uSock, 1);
}

void CMVSocketConnect::SockMainReply(uint32_t type, const MV_ADDR& from, MV_CNNT_RECORD&) {
  if (!SameAddr(from, m_proc.SvrAddr())) {
    mvDebugTrace("CMVSocketProc::SockMainReply: not from the server");
    return;
  }
  mvDebugTrace("CMVSocketProc::SockMainReply: uAddrType=%u, uAction=SOCK_ACT_MainReply", type);
  // Only a reply on the type being tried counts. MainTrying is cleared below, so a second reply is
  // dropped here.
  if (m_proc.MainTrying() != type) return;
  m_proc.MainAddr() = m_proc.TypeEntry(type)->addr;
  m_proc.MainType() = type;
  m_proc.MainTrying() = MV_ADDR_TYPE_NONE;
  // If the server is also held as a peer, it becomes connected by this reply too, with no
  // CnntRequest exchange of its own.
  MV_PEER* svr = m_proc.PeerSearch(&m_proc.SvrAddr());
  if (svr != nullptr) {
    mvDebugTrace("CMVSocketProc::SockMainReply: uAddrType=%u, Main peer exist!", type);
    svr->uAddrType = type;
    svr->uAddrTrying = MV_ADDR_TYPE_NONE;
    svr->addrTarget = m_proc.SvrAddr();
    svr->addrSeen = m_proc.MainAddr();
    m_proc.PendingRemove(svr);
    m_proc.PostOwn(MV_SOCK_MSG_EVENT_CONNECT_MAIN, svr->uSock, 1);
  }
  // Runs once the main type and address are set, because connect records name them as their
  // source.
  SockConnectPending();
  mvLogOut(3, "SocketProc: SockMainReply. AddrType=%u, AddrMain=%s", type, Display(m_proc.MainAddr()).text);
}
