// The peer class's status queries through the server (how a client learns
// where a peer is), connection info and value checks.
#include <cstring>
#include <string>

#include "p2p/session/mv_class_peer.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_sock_lib.h"
#include "p2p/transport/mv_trace.h"

namespace {
// Finds out through the server where a peer is, and answers local requests about a peer's
// connection. SendStatus reserves a waiter and sends its number with the peer's name;
// RecvStatusRequest answers from the server's own record or passes the question to the
// application, whose answer ExtRepStatus sends on. RecvStatusReply uses the echoed number to find
// the record again, then either gives it a socket and makes it reachable or hands it to
// PeerOffLine. ReqGetInfo and ReqCheck work from the record's current state and accept or produce
// both a binary and a text form.
constexpr uint32_t kStatusTimeout = 5;
// Both timeouts are in seconds. The waiter gets 5 and the unit 3, so the waiter outlasts the unit
// that carries the question.
constexpr uint32_t kUnitTimeout = 3;

std::string AddrText(const MV_ADDR& a) {
  char text[64] = {};
  mvAddrToStr(&a, text, sizeof(text));
  return text;
}
}  // namespace

// Allocates a unit, sends one message through it and returns 1 if the send was accepted. A target
// of 0 passes an empty target list. With keep set the unit survives a successful send; otherwise
// it is freed here, and after a failed send it is freed in either case.
uint32_t CMVClassPeer::SendUnit(uint32_t owner, uint16_t method, uint32_t target, uint32_t value, uint16_t sub,
                                const void* data, uint32_t size, bool keep) {
  const uint32_t unit = m_proc->MCastAlloc(owner, method, 0, target != 0 ? &target : nullptr, target != 0 ? 1 : 0, 0,
                                           kUnitTimeout, value);
  if (unit == 0) return 0;
  const bool sent = m_proc->MCastSend(unit, sub, data, size, 0, 0) == 0;
  if (!sent || !keep) m_proc->MCastFree(unit);
  return sent ? 1 : 0;
}

// Returns 1 when nothing is left to retry and 0 when the query found no room; SendMaskInst clears
// the status work flag only on 1. A server, a client without a server record and the server's own
// record have nobody to ask, so they return 1 without sending.
uint32_t CMVClassPeer::SendStatus(Record* r) {
  Record* svr = RecordOf(m_privSvr);
  if (m_server != 0 || svr == nullptr || svr == r) return 1;
  const std::string name = ObjectName(r->object);
  if (name.empty()) {
    mvLogOut(3, "CMVClassPeer::SendStatus, Get peer name failed. uPrivID=%u, uSock=%u, Stamp=%u", IndexOf(r), r->sock,
             m_proc->TickCount());
    return 1;
  }
  mvDebugTrace("CMVClassPeer::SendStatus: uPrivID=%u, PeerName=%s", IndexOf(r), name.c_str());
  // The waiter comes before the send because its number travels as the message value. The reply
  // echoes it, and that is how RecvStatusReply gets back to this object.
  const uint32_t waiter = m_proc->WaiterAlloc(r->object, kStatusTimeout, MV_PEER_WAIT_STATUS, 0);
  if (waiter == 0) return 0;
  uint8_t buf[MV_PEER_STATUS_REQ_NAME + 4 + 128];
  CMVPeerWriter w(buf, sizeof(buf));
  w.Reserve(MV_PEER_STATUS_REQ_NAME);
  w.Str(name.c_str());
  if (w.Ok() &&
      SendUnit(svr->object, MV_PEER_METH_STATUS_REQUEST, svr->object, waiter, 0, buf, w.Size(), true) != 0) {
    return 1;
  }
  // Without this the unused waiter would run into its timeout, and OnNotify would treat that as a
  // lost reply to a question that was never sent.
  m_proc->WaiterTake(waiter, nullptr, nullptr);
  return 0;
}

// Writes the reply that RecvStatusReply parses: type at offset 4, IP at 16, the two ports at 32
// and 34, the proxy text from MV_PEER_STATUS_PROXY on. Offsets must change on both sides together.
// The unit is not freed on failure; that is left to the caller.
uint32_t CMVClassPeer::SendStatusLayout(uint32_t unit, uint32_t type, const MV_ADDR& addr, const char* proxy) {
  uint8_t buf[MV_PEER_STATUS_PROXY + 4 + 128];
  CMVPeerWriter w(buf, sizeof(buf));
  w.Put16(0, 1);
  w.Put32(4, type);
  w.Raw(16, addr.ip, sizeof(addr.ip));
  w.Put16(32, addr.port);
  w.Put16(34, addr.port2);
  w.Str(proxy);
  return w.Ok() && m_proc->MCastSend(unit, 0, buf, w.Size(), 0, 0) == 0 ? 1 : 0;
}

// Server side of the query. Three outcomes: an unknown name goes to the application, a known peer
// that is not online gets an error code, and an online peer gets its address and proxy. Each reply
// carries io.uValue back unchanged, since it is the asker's waiter number.
void CMVClassPeer::RecvStatusRequest(Record* r, const MV_SOCK_IO& io) {
  if (io.uSize <= 20) return;
  CMVPeerReader rd(io.pData, io.uSize, MV_PEER_STATUS_REQ_NAME);
  const char* name = rd.Str(128);
  if (name == nullptr || m_self == 0) return;
  mvDebugTrace("CMVClassPeer::RecvStatusRequest: User=%s", name);
  Record* held = RecordOfObject(m_proc->FindObject(name));
  if (held == nullptr) {
    // The reply unit is allocated before the application is asked, because its handle is passed
    // along as the reply handle. ExtRepStatus later sends through that same unit, so the asker's
    // value needs no other storage.
    const uint32_t unit = m_proc->MCastAlloc(m_self, MV_PEER_METH_STATUS_REPLY, 0, &r->object, 1, 0, kUnitTimeout,
                                             io.uValue);
    if (unit == 0) return;
    uint32_t queued = 0;
    if (m_textMode != 0) {
      const std::string text = "(User){" + Escape(name) + "}";
      queued = m_proc->ObjExtRequest(m_self, MV_METH_PEER_STATUSQUERY, text.c_str(), 0, unit, r->object, m_textMode);
    } else {
      char field[128] = {};
      // The field starts zeroed and at most 127 characters are copied, so the last byte stays a
      // terminator.
      std::strncpy(field, name, sizeof(field) - 1);
      queued = m_proc->ObjExtRequest(m_self, MV_METH_PEER_STATUSQUERY, field, sizeof(field), unit, r->object,
                                     m_textMode);
    }
    // If the request was not queued, no answer will come to use the unit, so it is released at
    // once.
    if (queued == 0) m_proc->MCastFree(unit);
    return;
  }
  if (held->status != MV_PEER_ONLINE) {
    uint8_t buf[4];
    CMVPeerWriter w(buf, sizeof(buf));
    w.Put32(0, MV_PEER_ERR_NOT_LOGGED);
    // The result is ignored: if this error gets lost, the asker's waiter expires and the asker
    // sends its question again.
    RawSend(r, MV_PEER_METH_STATUS_REPLY, MV_PEER_SUB_ERROR, io.uValue, buf, w.Size());
    return;
  }
  std::string proxy = m_addrText.Str();
  if (proxy.empty()) {
    MV_ADDR own{};
    // With no configured address text, the node's own address serves as proxy, requested in the
    // same address type as the one the peer is held under.
    m_sockets->GetAddr(&own, mvAddrType(&held->addr));
    proxy = AddrText(own);
  }
  const uint32_t unit = m_proc->MCastAlloc(m_self, MV_PEER_METH_STATUS_REPLY, 0, &r->object, 1, 0, kUnitTimeout,
                                           io.uValue);
  if (unit == 0) {
    mvLogOut(3, "Node: ClassPeer, StatusReq: Alloc MCast failed, User=%s, Stamp=%u", name, m_proc->TickCount());
    return;
  }
  if (SendStatusLayout(unit, held->type, held->addr, proxy.c_str()) == 0) {
    mvLogOut(3, "Node: ClassPeer, StatusReq: Send reply failed, User=%s, Stamp=%u", name, m_proc->TickCount());
    m_proc->MCastFree(unit);
  }
}

// Turns the application's answer into the reply on the unit that RecvStatusRequest kept. Returns 0
// on success, otherwise an error code. A nonzero size means the binary struct and must match
// exactly; size 0 means data is text with named fields.
uint32_t CMVClassPeer::ExtRepStatus(uint32_t unit, uint32_t error, const void* data, uint32_t size) {
  if (error != 0) {
    uint8_t buf[4];
    CMVPeerWriter w(buf, sizeof(buf));
    w.Put32(0, error);
    return m_proc->MCastSend(unit, MV_PEER_SUB_ERROR, buf, w.Size(), 0, 0) == 0 ? 0 : MV_PEER_ERR_FAILED;
  }
  if (data == nullptr) return MV_PEER_ERR_ARG;
  MV_PEER_STATUS_INFO info{};
  if (size != 0) {
    if (size != sizeof(info)) return MV_PEER_ERR_ARG;
    std::memcpy(&info, data, sizeof(info));
    // The proxy is used as a C string below, so a field with no terminator inside its bounds is
    // refused.
    if (std::memchr(info.Proxy, 0, sizeof(info.Proxy)) == nullptr) return MV_PEER_ERR_ARG;
  } else {
    bool a = false, b = false, c = false;
    const std::string type = OmlGet(data, "Type", &a);
    const std::string addr = OmlGet(data, "Addr", &b);
    const std::string proxy = OmlGet(data, "Proxy", &c);
    // The longest accepted proxy has 127 characters, which makes 128 bytes with the terminator
    // copied below.
    if (!a || !b || !c || proxy.size() >= 128 || mvStrToAddr(addr.c_str(), &info.Addr) == 0) return MV_PEER_ERR_ARG;
    info.Type = static_cast<uint32_t>(std::strtoul(type.c_str(), nullptr, 10));
    std::memcpy(info.Proxy, proxy.c_str(), proxy.size() + 1);
  }
  return SendStatusLayout(unit, info.Type, info.Addr, info.Proxy) != 0 ? 0 : MV_PEER_ERR_FAILED;
}

// Takes a peer back to the created state. Below reachable there is nothing to undo. Otherwise the
// peer's remote handle is cleared and a notice with action 0 is raised, which OnNotify passes to
// ExtRequestSync.
void CMVClassPeer::PeerOffLine(Record* r) {
  mvDebugTrace("CMVClassPeer::PeerOffLine, PeerName=%s", ObjectName(r->object).c_str());
  if (r->status < MV_PEER_REACHABLE) return;
  if (m_node != nullptr) m_node->RemoteIdSet(r->object, 0, r->object);
  m_proc->ObjNotify(r->object, MV_PEER_NOTIFY_SYNCED, r->object, 0);
  SetStatus(r, MV_PEER_CREATED);
}

void CMVClassPeer::RecvStatusReply(Record* r, const MV_SOCK_IO& io) {
  // Only the server answers status requests, and only a status waiter is taken.
  if (!IsServerPeer(r) || m_node == nullptr) return;
  uint32_t kind = 0;
  // Peeking first leaves a waiter of another kind, such as a login's, in place when a reply
  // carries its number.
  if (m_node->WaiterPeek(io.uValue, &kind, nullptr) == 0 || kind != MV_PEER_WAIT_STATUS) return;
  Record* t = RecordOfObject(m_proc->WaiterTake(io.uValue, nullptr, nullptr));
  if (t == nullptr) return;
  const uint8_t* p = io.pData;
  if ((io.usSub & MV_PEER_SUB_ERROR) != 0) {
    mvDebugTrace("CMVClassPeer::RecvStatusReply, PeerOffLine, ErrorCode");
    PeerOffLine(t);
    return;
  }
  // The fixed part must be complete before the reads at offsets 4 to 35 below.
  if (io.uSize <= MV_PEER_STATUS_PROXY) {
    mvDebugTrace("CMVClassPeer::RecvStatusReply, PeerOffLine, Message size invalid");
    PeerOffLine(t);
    return;
  }
  CMVPeerReader rd(p, io.uSize, MV_PEER_STATUS_PROXY);
  const char* proxyText = rd.Str(128);
  if (proxyText == nullptr) {
    mvDebugTrace("CMVClassPeer::RecvStatusReply, PeerOffLine, Parse msg proxy field failed.");
    PeerOffLine(t);
    return;
  }
  MV_ADDR proxy{};
  if (mvDomainToAddr(proxyText, 2, &proxy, nullptr) == 0) {
    mvDebugTrace("CMVClassPeer::RecvStatusReply, PeerOffLine, Parse domain failed.");
    PeerOffLine(t);
    return;
  }
  MV_ADDR addr{};
  std::memcpy(addr.ip, p + 16, sizeof(addr.ip));
  addr.port = mvPeerGet16(p + 32);
  addr.port2 = mvPeerGet16(p + 34);
  if (mvAddrType(&addr) == MV_ADDR_NONE) {
    mvDebugTrace("CMVClassPeer::RecvStatusReply, PeerOffLine, check address invalid");
    PeerOffLine(t);
    return;
  }
  const std::string name = ObjectName(t->object);
  if (name.empty()) {
    mvDebugTrace("CMVClassPeer::RecvStatusReply, Status peer not exist");
    return;
  }
  mvDebugTrace("CMVClassPeer::RecvStatusReply: uPrivStatus=%u, Peer=%u, szObjName=%s, szAddr=%s, uStamp=%u",
               IndexOf(t), t->object, name.c_str(), AddrText(addr).c_str(), m_proc->TickCount());
  // A peer that moved loses its old socket first, so that the steps below start from the new
  // address.
  if (mvAddrType(&t->addr) != MV_ADDR_NONE && !SameAddr(t->addr, addr)) DropSocket(t);
  // One address, one record: another holder is detached first.
  if (Record* other = RecordByAddr(addr); other != nullptr && other != t) DropSocket(other);
  SockNewTakeOrDrop(t, addr);
  if (mvAddrType(&t->addr) == MV_ADDR_NONE) {
    const uint32_t old = t->sock;
    // The record index goes into the upper 16 bits of the socket's value: index 3 gives 196608
    // (0x30000).
    const int32_t sock = m_sockets->Add(&addr, 0, IndexOf(t) << 16);
    if (sock < 0) return;
    mvDebugTrace("CMVClassPeer::RecvStatusReply: Add sock, uPrivStatus=%u, uSock=%u, OldSock=%u", IndexOf(t),
                 static_cast<uint32_t>(sock), old);
    t->addr = addr;
    t->sock = static_cast<uint32_t>(sock);
    t->sockReady = 0;
    HashJoin(t);
  }
  if (mvAddrType(&proxy) != MV_ADDR_NONE) m_sockets->SetPeerAddr(t->sock, &proxy);
  t->type = mvPeerGet32(p + 4);
  SetStatus(t, MV_PEER_REACHABLE);
  // A socket that was ready beforehand can carry the sync now. A socket just added has sockReady 0
  // and skips this step.
  if (t->sockReady != 0) SyncPeerObject(t);
}

// Returns MV_REQ_LATER when the answer was queued under the handle, so the caller must not answer
// a second time. A peer that is not reachable or has no socket still gets an answer, with the
// zeroed fields and Through at 65535.
uint32_t CMVClassPeer::ReqGetInfo(Record* r, uint32_t handle) {
  MV_PEER_CONN_INFO info{};
  info.Through = 65535;
  if (r->status >= MV_PEER_REACHABLE && r->sock != MV_PEER_NO_SOCKET) {
    info.Type = r->type;
    m_sockets->GetPeerAddrInfo(r->sock, &info.Through, &info.Proxy, &info.AddrRmt, &info.TunnelLcl, &info.TunnelRmt,
                               &info.PrivateRmt);
    m_sockets->GetAddr(&info.AddrLcl, 2);
  }
  uint32_t queued = 0;
  if (m_textMode != 0) {
    const std::string text = "(Type){" + std::to_string(info.Type) + "}(Through){" + std::to_string(info.Through) +
                             "}(Proxy){" + AddrText(info.Proxy) + "}(AddrLcl){" + AddrText(info.AddrLcl) +
                             "}(AddrRmt){" + AddrText(info.AddrRmt) + "}(TunnelLcl){" + AddrText(info.TunnelLcl) +
                             "}(TunnelRmt){" + AddrText(info.TunnelRmt) + "}(PrivateRmt){" +
                             AddrText(info.PrivateRmt) + "}";
    queued = m_proc->ObjReply(r->object, 0, text.c_str(), 0, handle, m_textMode);
  } else {
    queued = m_proc->ObjReply(r->object, 0, &info, sizeof(info), handle, m_textMode);
  }
  return queued != 0 ? MV_REQ_LATER : MV_PEER_ERR_FAILED;
}

// Check 1 compares the peer's status with a value from 1 to 3; check 0 compares its type under a
// mask. Returns 0 on a match, and separate codes for bad arguments, a different status and a type
// mismatch.
uint32_t CMVClassPeer::ReqCheck(Record* r, const void* data, uint32_t size) {
  if (data == nullptr) return MV_PEER_ERR_ARG;
  uint32_t check = 0;
  std::string value, option;
  if (size != 0) {
    if (size != sizeof(MV_PEER_CHECK_INFO)) return MV_PEER_ERR_ARG;
    const auto* info = static_cast<const MV_PEER_CHECK_INFO*>(data);
    if (std::memchr(info->Value, 0, sizeof(info->Value)) == nullptr ||
        std::memchr(info->Option, 0, sizeof(info->Option)) == nullptr) {
      return MV_PEER_ERR_ARG;
    }
    check = info->Check;
    value = info->Value;
    option = info->Option;
  } else {
    bool a = false, b = false, c = false;
    const std::string ck = OmlGet(data, "Check", &a);
    value = OmlGet(data, "Value", &b);
    option = OmlGet(data, "Option", &c);
    if (!a || !b || !c || value.size() >= 128 || option.size() >= 128) return MV_PEER_ERR_ARG;
    check = static_cast<uint32_t>(std::strtoul(ck.c_str(), nullptr, 10));
  }
  // Text that is not a number parses as 0, which check 1 rejects as out of range but check 0
  // compares like any other value.
  const uint32_t v = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  if (check == 1) {
    if (v < 1 || v > 3) return MV_PEER_ERR_ARG;
    return r->status == v ? 0 : MV_PEER_ERR_UNAVAILABLE;
  }
  if (check != 0) return MV_PEER_ERR_ARG;
  bool hasMask = false, hasOpera = false;
  const std::string maskText = OmlGet(option.c_str(), "Mask", &hasMask);
  const std::string operaText = OmlGet(option.c_str(), "Opera", &hasOpera);
  uint32_t mask = hasMask ? static_cast<uint32_t>(std::strtoul(maskText.c_str(), nullptr, 10)) : 0;
  // A missing mask and a mask of 0 both mean that the full 32 bits are compared.
  if (mask == 0) mask = 0xFFFFFFFFu;
  const uint32_t opera = hasOpera ? static_cast<uint32_t>(std::strtoul(operaText.c_str(), nullptr, 10)) : 0;
  if (opera > 5) return MV_PEER_ERR_ARG;
  const uint32_t a = v & mask;
  const uint32_t b = r->type & mask;
  // The operator index reads as value against type. With Value 6, type 5 and Mask 4 both sides
  // become 4, so operator 0 passes and 1 fails; without a mask, operator 2 passes because 6 > 5.
  const bool pass[6] = {a == b, a < b, a > b, a != b, a <= b, a >= b};
  return pass[opera] ? 0 : MV_PEER_ERR_MISMATCH;
}
