// The peer class's calls (a request answered by the remote application),
// one-way messages and the client's keep-alive.
#include <cstring>

#include "p2p/session/mv_class_peer.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"

namespace {
// Sends calls and messages to one peer at a time through units, and passes received ones to the
// application through m_proc. A call first reserves a waiter, whose id travels with the request
// and comes back in the reply's uValue, where RecvCallReply uses it to recover the caller's
// handle. The answering side allocates its reply unit before asking the application, and
// ExtRepCall later sends on that unit. Messages use neither waiter nor reply, and the keep-alive
// goes to the server's record.
constexpr uint32_t kCallTimeout = 10;
// Shorter than kCallTimeout because a unit covers a single transmission, while the waiter spans
// the request, the application's work and the reply.
constexpr uint32_t kUnitTimeout = 3;

// The bytes to send: a text (size 0) goes with its NUL and usSub 2.
uint16_t Payload(const void* data, uint32_t* size) {
  // A non-zero size means raw bytes of that length. With size 0, "hi" becomes 3 bytes, NUL
  // included; data must then be NUL-terminated, and an empty binary payload cannot be expressed.
  if (*size != 0) return 0;
  *size = static_cast<uint32_t>(std::strlen(static_cast<const char*>(data))) + 1;
  return MV_PEER_SUB_TEXT;
}
}  // namespace

// Reserves the waiter, then the unit, then sends; each failure gives back what was reserved so
// far. MV_REQ_LATER tells the caller that the result arrives through RecvCallReply.
uint32_t CMVClassPeer::ReqCall(Record* r, const void* data, uint32_t size, uint32_t handle) {
  if (data == nullptr) return MV_PEER_ERR_ARG;
  const uint16_t sub = Payload(data, &size);
  const uint32_t waiter = m_proc->WaiterAlloc(r->object, kCallTimeout, MV_PEER_WAIT_CALL, handle);
  if (waiter == 0) return MV_PEER_ERR_UNAVAILABLE;
  const uint32_t unit =
      m_proc->MCastAlloc(r->object, MV_PEER_METH_CALL_REQUEST, 0, &r->object, 1, 0, kUnitTimeout, waiter);
  if (unit == 0) {
    m_proc->WaiterTake(waiter, nullptr, nullptr);
    mvDebugTrace("CMVClassPeer::ReqCall. MCastAlloc failed!");
    return MV_PEER_ERR_BUSY;
  }
  if (m_proc->MCastSend(unit, sub, data, size, 0, 0) != 0) {
    m_proc->MCastFree(unit);
    m_proc->WaiterTake(waiter, nullptr, nullptr);
    mvDebugTrace("CMVClassPeer::ReqCall. MCastSend failed!");
    return MV_PEER_ERR_BUSY;
  }
  return MV_REQ_LATER;
}

void CMVClassPeer::RecvCallRequest(Record* r, const MV_SOCK_IO& io) {
  if (m_self == 0) return;
  if (m_textMode != 0) io.pData[io.uSize] = 0;
  // The unit's last argument echoes the caller's waiter id, which is how the reply finds its way
  // back.
  const uint32_t unit =
      m_proc->MCastAlloc(m_self, MV_PEER_METH_CALL_REPLY, 0, &r->object, 1, 0, kUnitTimeout, io.uValue);
  if (unit == 0) return;
  // Zero means nobody took the request, so the unit is freed here. Otherwise it stays reserved for
  // ExtRepCall.
  if (m_proc->ObjExtRequest(m_self, MV_METH_PEER_CALL, io.pData, io.uSize, unit, r->object, m_textMode) == 0) {
    m_proc->MCastFree(unit);
  }
}

uint32_t CMVClassPeer::ExtRepCall(uint32_t unit, uint32_t error, const void* data, uint32_t size) {
  uint8_t code[4];
  uint16_t sub = 0;
  // Missing data without an error is turned into MV_PEER_ERR_ARG, so the remote caller still gets
  // an answer.
  if (error != 0 || data == nullptr) {
    CMVPeerWriter w(code, sizeof(code));
    w.Put32(0, error != 0 ? error : MV_PEER_ERR_ARG);
    data = code;
    size = sizeof(code);
    sub = MV_PEER_SUB_ERROR;
  } else {
    sub = Payload(data, &size);
  }
  return m_proc->MCastSend(unit, sub, data, size, 0, 0) == 0 ? 0 : MV_PEER_ERR_FAILED;
}

void CMVClassPeer::RecvCallReply(Record* r, const MV_SOCK_IO& io) {
  uint32_t error = 0;
  const void* data = io.pData;
  uint32_t size = io.uSize;
  if ((io.usSub & MV_PEER_SUB_ERROR) != 0) {
    // An error reply is exactly one 32-bit code. Any other length is dropped before a waiter is
    // touched.
    if (io.uSize != 4) return;
    error = mvPeerGet32(io.pData);
    data = nullptr;
    size = 0;
  } else if (m_textMode != 0) {
    io.pData[io.uSize] = 0;
    ++size;
  }
  // A waiter is honoured only when it is a call waiter of this very peer.
  uint32_t handle = 0, kind = 0, b = 0;
  if (m_node != nullptr && m_node->WaiterPeek(io.uValue, &kind, &b) == r->object && kind == MV_PEER_WAIT_CALL) {
    // Taken only after the match, so a reply from another peer cannot use up the waiter; such a
    // reply is passed on with handle 0.
    m_proc->WaiterTake(io.uValue, nullptr, nullptr);
    handle = b;
  }
  m_proc->ObjReply(r->object, error, data, size, handle, m_textMode);
}

uint32_t CMVClassPeer::ReqMessage(Record* r, const void* data, uint32_t size, uint32_t handle) {
  if (data == nullptr) return MV_PEER_ERR_ARG;
  const uint16_t sub = Payload(data, &size);
  const uint32_t unit =
      m_proc->MCastAlloc(r->object, MV_PEER_METH_MESSAGE, 0, &r->object, 1, 0, kUnitTimeout, handle);
  if (unit == 0) {
    mvLogOut(2, "ClassPeer::ReqMessage, MCast alloc failed");
    return MV_PEER_ERR_FAILED;
  }
  if (m_proc->MCastSend(unit, sub, data, size, 0, 0) != 0) {
    uint32_t peer = r->object, count = 1;
    MV_MCAST_RESULT result{};
    // The socket error has to be read before MCastFree gives the unit up.
    m_proc->MCastGetResult(unit, &peer, &result, &count, 0);
    mvLogOut(2, "ClassPeer::ReqMessage, Send failed. Peer=%s, SocketErr=%d", ObjectName(r->object).c_str(),
             result.iAnswer);
    m_proc->MCastFree(unit);
    return MV_PEER_ERR_BUSY;
  }
  return 0;
}

void CMVClassPeer::RecvMessage(Record* r, const MV_SOCK_IO& io) {
  if (m_self == 0) return;
  uint32_t size = io.uSize;
  if (m_textMode != 0) {
    io.pData[io.uSize] = 0;
    ++size;
  }
  // Unit 0 marks a request that expects no reply.
  m_proc->ObjExtRequest(m_self, MV_METH_PEER_MESSAGE, io.pData, size, 0, r->object, m_textMode);
}

uint32_t CMVClassPeer::SendActive() {
  Record* svr = RecordOf(m_privSvr);
  const uint8_t zero[16] = {};
  // A missing server record counts as a failed send: it is logged and gives 0.
  if (svr != nullptr && SendUnit(svr->object, MV_PEER_METH_ACTIVE, 0, 0, 0, zero, sizeof(zero), true) != 0) return 1;
  mvLogOut(3, "CMVClassPeer::OnTimer, Send active failed");
  return 0;
}
