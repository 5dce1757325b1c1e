/*
 * Connects one monitor instance to its transport node. Initialize builds the node and its server
 * object, and Login must then succeed before most incoming events are passed on. Outgoing methods
 * turn into object requests; those to the server that expect an answer are noted in a call table,
 * whose id travels with the request and comes back in OnReply. OnReply and OnExtRequest sort what
 * the node reports by object and method, then post messages to m_mon or ask it to restart.
 */
#include "p2p/session/mv_monitor_node_adapter.h"

#include <cstdio>
#include <cstring>
#include <string.h>

#include "p2p/session/mv_monitor.h"
#include "p2p/session/mv_monitor_instance.h"
#include "p2p/session/mv_monitor_log.h"
#include "p2p/session/mv_monitor_text.h"
#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_sysnet.h"
#include "platform/tick.h"

namespace {
constexpr uint32_t kServerFlags = 0x10002;
constexpr uint32_t kPeerFlags = 0x10000;
constexpr uint32_t kMaxSessions = 256;
constexpr const char* kLoopbackAddr = "0:0:0:127.0.0.1:0:0";

// Size 0 means zero-terminated text, the form in which the text requests here are sent. Otherwise
// the text ends at the first zero byte or at size, whichever comes first.
std::string TextOf(const void* data, uint32_t size) {
  if (data == nullptr) return {};
  const char* p = static_cast<const char*>(data);
  if (size == 0) return p;
  return std::string(p, strnlen(p, size));
}

// Gives 0 when the data is too short, so callers that act on a 0 must check the size themselves.
// Index 1 needs 8 bytes. The copy avoids an unaligned read.
uint32_t Word(const void* data, uint32_t size, uint32_t index) {
  uint32_t v = 0;
  if (data != nullptr && size >= (index + 1) * 4) std::memcpy(&v, static_cast<const uint8_t*>(data) + index * 4, 4);
  return v;
}

// Fills the whole field with zeros first, so the text is terminated even when cut. The capacity
// must be at least 1, or cap - 1 would wrap.
void CopyCut(char* out, size_t cap, const std::string& text) {
  std::memset(out, 0, cap);
  std::memcpy(out, text.data(), std::min(text.size(), cap - 1));
}
}  // namespace

// The same node code can mean different things per call: 19 is a would-block for a write but a too
// small buffer for a read. Callers tell errors from sizes by r < 0, so each result has to be
// negative.
int32_t MonitorMapDataCode(MonitorDataCall call, uint32_t code) {
  switch (code) {
    case 2:
      return MV_ERROR_BADPARAM;
    case 5:
    case 6:
      return MV_ERROR_NOCONNECT;
    case 14:
      return call == MonitorDataCall::kRemain ? MV_ERROR_SYSTEM : MV_ERROR_SOCKET;
    case 19:
      if (call == MonitorDataCall::kWrite) return MV_ERROR_WOULDBLOCK;
      return call == MonitorDataCall::kRead ? MV_ERROR_BUFSMALL : MV_ERROR_SYSTEM;
    case 24:
      return call == MonitorDataCall::kRead ? MV_ERROR_NODATA : MV_ERROR_SYSTEM;
    default:
      return MV_ERROR_SYSTEM;
  }
}

// Scales the node's limits with the session count: n = 10 gives 28 peers, 56 objects and 80 for
// uMCastMax. A tryTimeout of 0 selects 6.
MV_NODE_PARAM MonitorNodeParam(uint32_t n, const char* className, const uint32_t bufSize[4], uint32_t tryTimeout) {
  MV_NODE_PARAM p{};
  std::snprintf(p.szName, sizeof p.szName, "%s", className != nullptr ? className : "");
  p.uPeerMax = 2 * n + 8;
  p.uGroupMax = 4;
  p.uObjMax = 4 * n + 16;
  p.uMCastMax = 8 * n;
  p.uHandleMax = n;
  p.uNotifyMax = n;
  p.uExtInstMax = n;
  for (int i = 0; i < 4; ++i) p.uBufSize[i] = bufSize[i];
  p.uTryLimit[0] = tryTimeout != 0 ? tryTimeout : 6;
  return p;
}

CMVMonitorNode::~CMVMonitorNode() { Clean(); }

// Returns 0 so that Initialize can leave with one statement. Clean copes with a half-built node,
// so this may be used after any step.
uint32_t CMVMonitorNode::Fail(const char* line) {
  MonitorLogOut(0, "%s", line);
  Clean();
  return 0;
}

// Returns 1 on success and 0 on failure. Each object is stored in its member as soon as it exists,
// because Clean releases only what it finds there.
uint32_t CMVMonitorNode::Initialize(const MonitorEnv& env, uint32_t sessions, const MV_ADDR& server,
                                    const char* className, const MV_RELAY_ITEM* relays, uint32_t relayCount,
                                    const uint32_t bufSize[4], uint32_t tryTimeout) {
  // Tested before anything is changed, so this exit needs no Clean.
  if (sessions > kMaxSessions) {
    MonitorLogOut(0, "MonitorNode::Initialize, Session number limit: %u", kMaxSessions);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(m_callCs);
    for (Call& c : m_calls) {
      c = Call{};
      mvCheckWordRenew(&c.check);
    }
    // Until this is set CallAlloc returns 0, so no login or server call can be started.
    m_callsReady = true;
  }
  IMVNode* node = env.createNode != nullptr ? env.createNode() : nullptr;
  if (node == nullptr) return Fail("MonitorNode::Initialize, Alloc Node object falied");
  m_node.store(node);
  m_dataClass = env.createDataClass != nullptr ? env.createDataClass() : nullptr;
  if (m_dataClass == nullptr) return Fail("MonitorNode::Initialize, Alloc DataClass object falied");
  node->AttachClass(m_dataClass, MV_CLASS_DATA, sessions);

  MV_ADDR local{};
  char text[64];
  // A selectAddr function in the environment replaces the system's own address selection.
  const bool selected = env.selectAddr != nullptr ? env.selectAddr(&local, &server) != 0
                                                  : mvSysNetGet()->NetSelectAddr(&local, &server) != 0;
  if (selected && mvAddrToStr(&local, text, sizeof text) != 0) {
    node->SetAddr(text);
  } else {
    // Finding no local address does not stop the start; the node then runs on the loopback
    // address.
    MonitorLogOut(0, "MonitorNode::Initialize, Select address falied");
    node->SetAddr(kLoopbackAddr);
  }

  const MV_NODE_PARAM param = MonitorNodeParam(sessions, className, bufSize, tryTimeout);
  if (node->Initialize(reinterpret_cast<uintptr_t>(this), &m_proc, &param) == 0) {
    return Fail("MonitorNode::Initialize, Init Node object falied");
  }
  if (relayCount != 0 && node->SetRelayList(relays, relayCount) == 0) {
    return Fail("MonitorNode::Initialize, Set relay list falied");
  }
  const uint32_t svr = node->AddObject(MONITOR_SERVER_OBJECT, MV_CLASS_PEER, 0, kServerFlags);
  if (svr == 0) return Fail("MonitorNode::Initialize, Add server peer object failed");
  // Stored before the address request, so a refusal there still lets Clean delete the object.
  m_svrObj.store(svr);
  MV_PEER_ADDR_INFO addr{};
  addr.Addr = server;
  if (!MonitorAccepted(node->ObjectRequest(svr, MV_METH_PEER_SETADDR, &addr, sizeof addr, 0))) {
    return Fail("MonitorNode::Initialize, Set server peer address failed");
  }
  return 1;
}

// May be called repeatedly: each part is skipped once its member is empty. The data class is
// released after the node it was attached to. Calls still pending are dropped, and no reply
// message is posted for them.
void CMVMonitorNode::Clean() {
  if (IMVNode* node = m_node.load()) {
    m_ownObj.store(0);
    if (const uint32_t svr = m_svrObj.exchange(0)) node->DeleteObject(svr);
    node->Clean();
    node->Release();
    m_node.store(nullptr);
  }
  if (m_dataClass != nullptr) {
    m_dataClass->Release();
    m_dataClass = nullptr;
  }
  m_loggedIn.store(false);
  std::lock_guard<std::mutex> guard(m_callCs);
  for (Call& c : m_calls) c = Call{};
  m_callsReady = false;
}

// A result of 1 means only that the request was accepted. The outcome arrives later through
// OnReply and LoginReply, which posts MONITOR_MSG_LOGIN_REPLY.
uint32_t CMVMonitorNode::Login(const char* own, const std::string& password, const char* comment) {
  IMVNode* node = m_node.load();
  if (node == nullptr) return 0;
  const uint32_t id = CallAlloc(MV_METH_PEER_LOGIN, 65535, 0);
  if (id == 0) return 0;
  MV_PEER_LOGIN_INFO block{};
  CopyCut(block.User, sizeof block.User, own);
  CopyCut(block.Pass, sizeof block.Pass, password);
  std::snprintf(block.Param, sizeof block.Param, "(Cmmt){%s}(Ver){%s}", comment != nullptr ? comment : "", "1.5.0");
  // Cleared before the request is sent; afterwards it could overwrite the true set by a quick
  // reply.
  m_loggedIn.store(false);
  {
    // Before the request: its reply may come at once on the dispatch thread.
    std::lock_guard<std::mutex> guard(m_callCs);
    m_ownName = own;
  }
  const uint32_t code = node->ObjectRequest(m_svrObj.load(), MV_METH_PEER_LOGIN, &block, sizeof block, id);
  // The block holds the password. A plain memset before the end of its life could be optimised
  // away.
  explicit_bzero(&block, sizeof block);
  if (MonitorAccepted(code)) return 1;
  MonitorLogOut(0, "MonitorNode: Login request, iErr=%d", static_cast<int32_t>(code));
  // A refused request gets its entry back here, since otherwise failed logins would gradually fill
  // the call table.
  CallFree(id);
  return 0;
}

// The local state is cleared whatever the request returns, so later events are treated as not
// logged in even if the server was not reached.
void CMVMonitorNode::Logout() {
  if (IMVNode* node = m_node.load()) node->ObjectRequest(m_svrObj.load(), MV_METH_PEER_LOGOUT, nullptr, 0, 0);
  m_ownObj.store(0);
  m_loggedIn.store(false);
}

// Shared path of the three data calls: a missing node gives MV_ERROR_NOLOGIN, an accepted request
// 0, and other codes are mapped for the kind of call.
int32_t CMVMonitorNode::DataCall(MonitorDataCall call, uint32_t data, uint32_t method, void* block, uint32_t size) {
  IMVNode* node = m_node.load();
  if (node == nullptr) return MV_ERROR_NOLOGIN;
  const uint32_t code = node->ObjectRequest(data, method, block, size, 0);
  return MonitorAccepted(code) ? 0 : MonitorMapDataCode(call, code);
}

int32_t CMVMonitorNode::Write(uint32_t data, const uint8_t* buf, uint32_t len, uint32_t prio, uint32_t* result) {
  // Reads and writes share one block type with a writable pointer, hence the cast. The request may
  // change uSize, which is what the caller gets back.
  MONITOR_DATA_IO io{const_cast<uint8_t*>(buf), len, prio, 0};
  const int32_t r = DataCall(MonitorDataCall::kWrite, data, MV_METH_DATA_WRITE, &io, sizeof io);
  if (r < 0) return r;
  if (result != nullptr) *result = io.uResult;
  return static_cast<int32_t>(io.uSize);
}

int32_t CMVMonitorNode::DataRead(uint32_t data, uint8_t* buf, uint32_t len, uint32_t* prio, uint32_t* result) {
  MONITOR_DATA_IO io{buf, len, MONITOR_PRIO_ANY, 0};
  const int32_t r = DataCall(MonitorDataCall::kRead, data, MV_METH_DATA_READ, &io, sizeof io);
  if (r < 0) {
    // A missing node is an ordinary state and is not logged; other failures are.
    if (r != MV_ERROR_NOLOGIN) MonitorLogOut(0, "CMVMonitorNode::DataRead, iErr=%d", r);
    return r;
  }
  // A size beyond the caller's buffer cannot be a valid count, so it is reported as an error
  // before any output is written.
  if (io.uSize > len) return MV_ERROR_SYSTEM;
  if (prio != nullptr) *prio = io.uPrio;
  if (result != nullptr) *result = io.uResult;
  return static_cast<int32_t>(io.uSize);
}

int32_t CMVMonitorNode::DataRemain(uint32_t data, uint32_t side, uint32_t prio, uint32_t* amount) {
  MONITOR_DATA_REMAIN rb{side, prio, 0};
  const int32_t r = DataCall(MonitorDataCall::kRemain, data, MV_METH_DATA_REMAIN, &rb, sizeof rb);
  if (r < 0) {
    if (r != MV_ERROR_NOLOGIN) MonitorLogOut(0, "CMVMonitorNode::DataRemain, iErr=%d", r);
    return r;
  }
  if (amount != nullptr) *amount = rb.uResult;
  // The top bit is masked so that a large amount is not taken for an error: 0x80000005 returns 5,
  // while *amount keeps the full value.
  return static_cast<int32_t>(rb.uResult & 0x7FFFFFFF);
}

uint32_t CMVMonitorNode::PeerAdd(const char* name) {
  IMVNode* node = m_node.load();
  const uint32_t h = node != nullptr ? node->AddObject(name, MV_CLASS_PEER, 0, kPeerFlags) : 0;
  if (h != 0) {
    MonitorLogOut(0, "MonitorNode: PeerAdd. peer: %s", name);
  } else {
    MonitorLogOut(0, "MonitorNode: PeerAdd failed. lpszPeer=%s", name);
  }
  return h;
}

// Returns 0 when sent, 1 without a node, 2 when the line is too long, and otherwise the node's own
// code.
uint32_t CMVMonitorNode::PeerNotify(uint32_t peer, const char* command, const char* text) {
  IMVNode* node = m_node.load();
  if (node == nullptr) return 1;
  char line[MONITOR_TEXT_MAX + 1];
  const int n = std::snprintf(line, sizeof line, "%s?%s", command, text);
  // snprintf returns the length the full line would have had, so this catches a cut line and
  // nothing shortened is sent. Exactly MONITOR_TEXT_MAX characters still fit.
  if (n < 0 || static_cast<uint32_t>(n) > MONITOR_TEXT_MAX) {
    MonitorLogOut(0, "MonitorNode: PeerNotify. Param too long");
    return 2;
  }
  const uint32_t code = node->ObjectRequest(peer, MV_METH_PEER_MESSAGE, line, 0, 0);
  if (MonitorAccepted(code)) return 0;
  MonitorLogOut(0, "MonitorNode: PeerNotify. iErr=%d", static_cast<int32_t>(code));
  return code;
}

uint32_t CMVMonitorNode::PeerCheck(uint32_t peer, bool force) {
  IMVNode* node = m_node.load();
  if (node == nullptr) return 1;
  MV_PEER_CHECK_INFO check{};
  check.Check = 1;
  check.Value[0] = '3';
  const uint32_t code = node->ObjectRequest(peer, MV_METH_PEER_CHECK, &check, sizeof check, 0);
  if (MonitorAccepted(code)) return 0;
  MonitorLogOut(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int32_t>(code));
  // The sync is an extra step after a refused check; the caller still gets the error code.
  if (force) node->SyncObject(peer, 0, 1);
  return code;
}

// The answer comes through OnReply. MONITOR_INFO_PARAM marks it as connection info, so no entry in
// the call table is needed.
uint32_t CMVMonitorNode::PeerGetInfo(uint32_t object) {
  IMVNode* node = m_node.load();
  if (node == nullptr) return 1;
  const uint32_t code = node->ObjectRequest(object, MV_METH_PEER_GETINFO, nullptr, 0, MONITOR_INFO_PARAM);
  if (MonitorAccepted(code)) return 0;
  MonitorLogOut(0, "MonitorNode: PeerGetInfo: iErr=%d", static_cast<int32_t>(code));
  return code;
}

// Uses no call table entry: param comes back unchanged in OnReply and goes into the posted
// message. It must stay below MONITOR_INFO_PARAM, or the reply would be handled as connection
// info.
uint32_t CMVMonitorNode::PeerCall(uint32_t peer, const std::string& text, uint32_t param) {
  IMVNode* node = m_node.load();
  if (node == nullptr) return 1;
  const uint32_t code = node->ObjectRequest(peer, MV_METH_PEER_CALL, text.c_str(), 0, param);
  return MonitorAccepted(code) ? 0 : code;
}

// Here 0 means failure, the reverse of the peer request methods above. The reply is sent in the
// name of the own object, which is known only after login.
uint32_t CMVMonitorNode::PeerReply(uint32_t reply, uint32_t error, const std::string& text) {
  IMVNode* node = m_node.load();
  const uint32_t r = node != nullptr ? node->ObjectReply(m_ownObj.load(), error, text.c_str(), 0, reply) : 0;
  if (r == 0) MonitorLogOut(0, "MonitorNode: PeerReply: uRet=%d", static_cast<int32_t>(r));
  return r;
}

// Only the call id goes to the node. Method and param wait in the table as p1 and p2, and OnReply
// puts them into the message for the reply.
uint32_t CMVMonitorNode::ServerCall(uint32_t method, const std::string& text, uint32_t param) {
  IMVNode* node = m_node.load();
  if (node == nullptr) return 1;
  const uint32_t id = CallAlloc(MV_METH_PEER_CALL, method, param);
  if (id == 0) return 1;
  const uint32_t code = node->ObjectRequest(m_svrObj.load(), MV_METH_PEER_CALL, text.c_str(), 0, id);
  if (MonitorAccepted(code)) return 0;
  CallFree(id);
  MonitorLogOut(0, "MonitorNode: CallRequest: iErr=%d", static_cast<int32_t>(code));
  return 1;
}

// Returns 0 when the table is not ready or every entry is in use. The check word is renewed for
// each call, so a late reply to an earlier call does not match the entry's new user.
uint32_t CMVMonitorNode::CallAlloc(uint16_t method, uint32_t p1, uint32_t p2) {
  std::lock_guard<std::mutex> guard(m_callCs);
  if (!m_callsReady) return 0;
  for (uint32_t i = 0; i < MONITOR_CALLS; ++i) {
    Call& c = m_calls[i];
    if (c.used) continue;
    mvCheckWordRenew(&c.check);
    c.used = true;
    c.method = method;
    c.p1 = p1;
    c.p2 = p2;
    return mvHandleMake(i, c.check);
  }
  return 0;
}

// Copies and frees the entry under one lock, so a reply that arrives twice is handled once. The
// caller then works on its copy without the lock.
bool CMVMonitorNode::CallTake(uint32_t id, Call* out) {
  std::lock_guard<std::mutex> guard(m_callCs);
  const uint32_t i = mvHandleIndex(id);
  if (!m_callsReady || i >= MONITOR_CALLS) return false;
  Call& c = m_calls[i];
  if (!c.used || c.check != mvHandleCheck(id)) return false;
  *out = c;
  c.used = false;
  mvCheckWordRenew(&c.check);
  return true;
}

// Does nothing when the entry has already been taken or the id is stale.
void CMVMonitorNode::CallFree(uint32_t id) {
  Call c;
  CallTake(id, &c);
}

std::string CMVMonitorNode::ObjectName(uint32_t object) {
  IMVNode* node = m_node.load();
  char name[128] = {};
  if (node == nullptr || object == 0 || node->GetObjectName(object, name, sizeof name) == 0) return {};
  name[sizeof name - 1] = 0;
  return name;
}

// Failure gives MONITOR_NO_CLASS rather than an error, so callers can compare or switch on the
// result directly.
uint32_t CMVMonitorNode::ObjectClass(uint32_t object) {
  IMVNode* node = m_node.load();
  uint32_t cls = MONITOR_NO_CLASS;
  if (node == nullptr || node->GetObjectClass(object, &cls) == 0) return MONITOR_NO_CLASS;
  return cls;
}

int32_t CMVMonitorNode::OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) {
  const std::string name = ObjectName(object);
  MonitorLogOut(0, "MonitorNode: OnReply: szObj=%s, uErrCode=%u, uParam=%u", name.c_str(), error, param);
  const uint32_t svr = m_svrObj.load();
  // The handle is 0 while there is no server object, so without the first test an object of 0
  // would pass for the server.
  if (object != 0 && object == svr) {
    // Has to come before the table lookup, since an info request has no entry there. Call ids must
    // therefore stay below MONITOR_INFO_PARAM.
    if (param >= MONITOR_INFO_PARAM) {
      PeerInfoPost(data, size, error, param, object);
      return 0;
    }
    Call call;
    // Taken even when not logged in, so the entry is freed although the reply is then dropped.
    if (!CallTake(param, &call)) return 0;
    if (call.method == MV_METH_PEER_LOGIN) {
      LoginReply(error, data, size);
    } else if (call.method == MV_METH_PEER_CALL && m_loggedIn.load()) {
      m_mon->PostMsg(MONITOR_MSG_CALL_REPLY, error, call.p1, call.p2, TextOf(data, size));
    }
    return 0;
  }
  if (ObjectClass(object) != MV_CLASS_PEER) return 0;
  if (param >= MONITOR_INFO_PARAM) {
    PeerInfoPost(data, size, error, param, object);
  } else if (m_loggedIn.load()) {
    m_mon->PostMsg(MONITOR_MSG_PEER_REPLY, error, param, object, TextOf(data, size));
  }
  return 0;
}

void CMVMonitorNode::LoginReply(uint32_t error, const void* data, uint32_t size) {
  MonitorLogOut(0, "MonitorNode: LoginReply: uErr=%u\r\n", error);
  std::string param;
  // Longer replies are accepted as well; a shorter one leaves the text empty but still counts as
  // an answer.
  if (data != nullptr && size >= sizeof(MV_PEER_LOGIN_REPLY)) {
    const auto* reply = static_cast<const MV_PEER_LOGIN_REPLY*>(data);
    param.assign(reply->Param, strnlen(reply->Param, sizeof reply->Param));
  }
  if (error == 0) {
    IMVNode* node = m_node.load();
    std::string own;
    {
      std::lock_guard<std::mutex> guard(m_callCs);
      // Copied under the lock, so that the node is not called while the call table is locked.
      own = m_ownName;
    }
    // The own object is stored before the login flag, so a thread that sees the flag also finds
    // the handle. The message goes out last, when both are set.
    m_ownObj.store(node != nullptr ? node->FindObject(own.c_str()) : 0);
    m_loggedIn.store(true);
  }
  m_mon->PostMsg(MONITOR_MSG_LOGIN_REPLY, error, 0, 0, std::move(param));
}

void CMVMonitorNode::PeerInfoPost(const void* data, uint32_t size, uint32_t error, uint32_t, uint32_t object) {
  // The size must match exactly, unlike in a login reply. Anything else is dropped without a
  // message.
  if (!m_loggedIn.load() || error != 0 || data == nullptr || size != sizeof(MV_PEER_CONN_INFO)) return;
  MV_PEER_CONN_INFO info;
  std::memcpy(&info, data, sizeof info);
  m_mon->PostMsg(MONITOR_MSG_PEER_INFO, object, 0, 0, MonitorPeerInfoText(ObjectName(object).c_str(), info));
}

void CMVMonitorNode::DataEvent(uint32_t object, uint32_t method, uint32_t prio) {
  if (!m_loggedIn.load()) {
    MonitorLogOut(0, "CMVMonitor::DataEvent, service off");
    return;
  }
  if (!m_mon->PostMsg(MONITOR_MSG_DATA_EVENT, object, method, prio, {})) {
    MonitorLogOut(0, "CMVMonitor::DataEvent, PostMassge failed");
  }
}

// Returns 0 for whatever is handled or ignored. Only a call to the own object differs: -1 when it
// was posted, 1 when posting failed, 10 before login.
int32_t CMVMonitorNode::OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                     uint32_t reply, uint32_t sender) {
  const std::string objName = ObjectName(object);
  const std::string peerName = ObjectName(sender);
  const uint32_t word0 = Word(data, size, 0);
  if (method == MV_METH_EXT_SYNC) {
    MonitorLogOut(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, uAction=%u, szPeer=%s", objName.c_str(),
                  method, word0, peerName.c_str());
  } else if (method == 31) {
    MonitorLogOut(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, sData=%s, szPeer=%s", objName.c_str(),
                  method, TextOf(data, size).c_str(), peerName.c_str());
    return 0;
  }
  // The handles and the flag are read once, so the whole decision rests on the same values even if
  // a logout runs meanwhile.
  const uint32_t own = m_ownObj.load();
  const uint32_t svr = m_svrObj.load();
  const bool logged = m_loggedIn.load();
  if (object != 0 && object == own) {
    if (method == MV_METH_PEER_CALL || method == MV_METH_PEER_MESSAGE) {
      MonitorLogOut(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, szPeer=%s, uStamp=%u", objName.c_str(),
                    method, peerName.c_str(), brisca::GetTickCount());
    }
    if (method == MV_METH_PEER_CALL) {
      if (!logged) return 10;
      // The reply handle travels in the message, because PeerReply needs it to answer this call
      // later.
      return m_mon->PostMsg(MONITOR_MSG_PEER_REQUEST, sender, reply, 0, TextOf(data, size)) ? -1 : 1;
    }
    if (method == MV_METH_PEER_MESSAGE) {
      if (!logged) return 0;
      if (sender == svr) {
        m_mon->PostMsg(MONITOR_MSG_SERVER_NOTIFY, 0, 0, 0, TextOf(data, size));
      } else {
        m_mon->PostMsg(MONITOR_MSG_PEER_NOTIFY, sender, 0, 0, TextOf(data, size));
      }
      return 0;
    }
    // The size test matters because word0 is also 0 for short data, and a 0 from the server leads
    // to a restart.
    if (method == MV_METH_EXT_SYNC && size >= 4) {
      if (sender != svr) {
        if (logged) m_mon->PostMsg(MONITOR_MSG_PEER_SYNC, sender, word0, 0, {});
      } else if (word0 == 0) {
        MonitorLogOut(0, "MonitorNode: OnExtRequest: Server unsync at objself.");
        // Not tied to the login flag, unlike the peer branch above.
        m_mon->Restart(3);
      }
    }
    return 0;
  }
  if (object != 0 && object == svr) {
    // A login error reported at the server object restarts with 1. A lost sync restarts with 3,
    // and only if the own object is known, so it is ignored before the first login.
    if (method == MV_METH_EXT_ERROR && size >= 4 && word0 == MV_METH_PEER_LOGIN) {
      MonitorLogOut(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, uAction=%u, szPeer=%s", objName.c_str(),
                    method, word0, peerName.c_str());
      MonitorLogOut(0, "MonitorNode: OnExtRequest: Server unsync at objsvr");
      m_mon->Restart(1);
    } else if (method == MV_METH_EXT_SYNC && size >= 4 && word0 == 0 && own != 0) {
      MonitorLogOut(0, "MonitorNode: OnExtRequest: Server unsync at objsvr");
      m_mon->Restart(3);
    }
    return 0;
  }
  // The server object is itself of the peer class, so it has to be dealt with before this point,
  // or its sync events would be posted as those of a peer.
  switch (ObjectClass(object)) {
    case MV_CLASS_PEER:
      if (method == MV_METH_EXT_SYNC && size >= 4 && logged) {
        // The last value is 1 for a sync at the peer's object and 0 for one the peer caused at the
        // own object.
        m_mon->PostMsg(MONITOR_MSG_PEER_SYNC, object, word0, 1, {});
      }
      break;
    case MV_CLASS_DATA:
      if (method == MV_METH_EXT_SYNC && size >= 4) {
        if (logged) m_mon->PostMsg(MONITOR_MSG_DATA_SYNC, object, word0, 0, {});
      } else if ((method == MV_METH_DATA_WRITE || method == MV_METH_DATA_READ) && size >= 8) {
        // The second word is passed as the priority, which is why these events need at least 8
        // bytes.
        DataEvent(object, method, Word(data, size, 1));
      }
      break;
    default:
      break;
  }
  return 0;
}
