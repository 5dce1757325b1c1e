/*
 * Plays a P2P node without a network: it records what its user asks and answers from values the
 * test has set. AddObject fills a table of handles that the other calls look up, and ObjectRequest
 * logs each request before it picks an answer. Reply, Ext and ReplyLogin go the other way and call
 * the IMVNodeProc given to Initialize. A mutex guards each node's state but is released before
 * request handlers and proc callbacks run, so these may call the node again. FakeNodeHub creates
 * the nodes and owns them until Reset.
 */
#include "tests/p2p/session/support/fake_monitor_node.h"

#include <cstring>

namespace sessiontest {

namespace {
// Accepts objects and ignores their events. Release deletes the instance, so it must come from
// new, as in CreateDataClass.
class NullDataClass final : public IMVClass {
 public:
  void Release() override { delete this; }
  uint32_t Initialize(uint64_t, IMVClassProc*, uint32_t, uint32_t) override { return 1; }
  void Clean() override {}
  uint32_t OnAdd(uint32_t, uint32_t, uint32_t, uint32_t*) override { return 1; }
  void OnDelete(uint32_t) override {}
  uint32_t OnRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 4; }
  uint32_t OnExtReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  uint32_t OnHandle(uint32_t, uint32_t, const MV_MCAST_RESULT*, uint32_t, uint32_t) override { return 1; }
  uint32_t OnReceive(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t OnDisp(uint32_t, uint32_t) override { return 0; }
  void OnNotify(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t) override {}
};
}  // namespace

uint32_t FakeMonitorNode::AttachClass(IMVClass* module, uint32_t index, uint32_t) {
  std::lock_guard<std::mutex> g(m_cs);
  if (index == MV_CLASS_DATA) m_dataClass = module;
  return 1;
}

uint32_t FakeMonitorNode::SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) {
  std::lock_guard<std::mutex> g(m_cs);
  m_relays.assign(items, items + count);
  return 1;
}

uint32_t FakeMonitorNode::Initialize(uint64_t, IMVNodeProc* proc, const MV_NODE_PARAM* param) {
  std::lock_guard<std::mutex> g(m_cs);
  // proc and param are stored even if the set result reports a failure. param is read without a
  // check and must not be null.
  m_proc = proc;
  m_param = *param;
  return m_initResult;
}

void FakeMonitorNode::Clean() {
  std::lock_guard<std::mutex> g(m_cs);
  // Objects dropped here are not added to the deleted list, and the recorded requests and replies
  // stay readable after shutdown.
  m_objects.clear();
}

uint32_t FakeMonitorNode::SetAddr(const char* text) {
  std::lock_guard<std::mutex> g(m_cs);
  m_addr = text;
  return 1;
}

uint32_t FakeMonitorNode::AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags) {
  std::lock_guard<std::mutex> g(m_cs);
  if (m_addFails || name == nullptr) return 0;
  // Names are unique: a second object of the same name gets 0, the same answer as any other
  // failure.
  for (auto& [h, o] : m_objects) {
    if (o.name == name) return 0;
  }
  // The counter fills the upper 16 bits: a count of 1 gives 0x10077. The fixed low part keeps a
  // handle from ever being 0, which means "none".
  const uint32_t h = (m_next++ << 16) | 0x77;
  m_objects[h] = Object{name, cls, group, flags};
  return h;
}

void FakeMonitorNode::DeleteObject(uint32_t handle) {
  std::lock_guard<std::mutex> g(m_cs);
  // Only a handle that was present is recorded, so a second delete of the same object leaves no
  // trace.
  if (m_objects.erase(handle) != 0) m_deleted.push_back(handle);
}

uint32_t FakeMonitorNode::FindObject(const char* name) {
  std::lock_guard<std::mutex> g(m_cs);
  for (auto& [h, o] : m_objects) {
    if (o.name == name) return h;
  }
  return 0;
}

uint32_t FakeMonitorNode::GetObjectName(uint32_t handle, char* buffer, uint32_t size) {
  std::lock_guard<std::mutex> g(m_cs);
  auto it = m_objects.find(handle);
  // Size 0 must be refused first, because size - 1 would wrap below. A name that is too long is
  // cut and still reported as success: "alice" with size 4 gives "ali".
  if (it == m_objects.end() || size == 0) return 0;
  const size_t n = std::min<size_t>(it->second.name.size(), size - 1);
  std::memcpy(buffer, it->second.name.data(), n);
  buffer[n] = 0;
  return 1;
}

uint32_t FakeMonitorNode::GetObjectClass(uint32_t handle, uint32_t* out) {
  std::lock_guard<std::mutex> g(m_cs);
  auto it = m_objects.find(handle);
  if (it == m_objects.end()) return 0;
  *out = it->second.cls;
  return 1;
}

uint32_t FakeMonitorNode::SetObjectGroup(uint32_t handle, uint32_t group) {
  std::lock_guard<std::mutex> g(m_cs);
  auto it = m_objects.find(handle);
  if (it == m_objects.end()) return 0;
  it->second.group = group;
  return 1;
}

uint32_t FakeMonitorNode::SyncObject(uint32_t handle, uint32_t peer, uint32_t) {
  std::lock_guard<std::mutex> g(m_cs);
  // Recorded without looking the handle up, so calls for unknown objects appear too.
  m_syncs.emplace_back(handle, peer);
  return 1;
}

uint32_t FakeMonitorNode::ObjectRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size,
                                        uint32_t param) {
  // A unique_lock, because the handler branches below must unlock before they call out.
  std::unique_lock<std::mutex> g(m_cs);
  FakeRequest r;
  r.handle = handle;
  r.method = method;
  r.param = param;
  if (data != nullptr) {
    // Size 0 with data means a NUL-terminated string, kept in text; any other size is kept as raw
    // bytes.
    if (size == 0) {
      r.text = static_cast<const char*>(data);
    } else {
      r.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
  }
  // Logged before the lookup, so a request to an unknown handle is recorded although it returns 5.
  m_requests.push_back(r);
  auto it = m_objects.find(handle);
  if (it == m_objects.end()) return 5;
  if (it->second.cls == MV_CLASS_DATA) {
    if (m_data) {
      // The handler is copied under the lock and called without it. It may then call the node, and
      // SetDataHandler may replace m_data meanwhile, without a deadlock or a destroyed function.
      DataHandler fn = m_data;
      g.unlock();
      return fn(method, const_cast<void*>(data));
    }
    if (method == MV_METH_DATA_READ) return 24;
    // Without a handler, remain and write put fixed results into the caller's struct, so data must
    // point to one. A write reports 100 whatever size was asked for.
    if (method == MV_METH_DATA_REMAIN) static_cast<MONITOR_DATA_REMAIN*>(const_cast<void*>(data))->uResult = 1000;
    if (method == MV_METH_DATA_WRITE) static_cast<MONITOR_DATA_IO*>(const_cast<void*>(data))->uResult = 100;
    return 0;
  }
  // A peer check function goes before any code given to SetAnswer for the same method.
  if (method == MV_METH_PEER_CHECK && m_peerCheck) {
    auto fn = m_peerCheck;
    g.unlock();
    return fn(handle);
  }
  auto a = m_answers.find(method);
  if (a != m_answers.end()) return a->second;
  // These three are answered later: the caller waits for an OnReply that the test sends with Reply
  // or ReplyLogin.
  switch (method) {
    case MV_METH_PEER_LOGIN:
    case MV_METH_PEER_CALL:
    case MV_METH_PEER_GETINFO:
      return MV_REQ_LATER;
    default:
      return 0;
  }
}

uint32_t FakeMonitorNode::ObjectReply(uint32_t handle, uint32_t error, const void* data, uint32_t size,
                                      uint32_t reply) {
  std::lock_guard<std::mutex> g(m_cs);
  FakeReply r{handle, error, {}, reply};
  if (data != nullptr) {
    r.text = size == 0 ? std::string(static_cast<const char*>(data))
                       : std::string(static_cast<const char*>(data), size);
  }
  m_replies.push_back(r);
  return 1;
}

void FakeMonitorNode::Release() {
  // Clean locks the mutex itself and the mutex is not recursive, so it must finish before the lock
  // below is taken. Nothing is freed here, since the hub owns the node; tests can still read its
  // records.
  Clean();
  std::lock_guard<std::mutex> g(m_cs);
  m_released = true;
}

void FakeMonitorNode::SetInitResult(uint32_t r) {
  std::lock_guard<std::mutex> g(m_cs);
  m_initResult = r;
}
// Has no effect on data objects, whose requests are answered before m_answers is consulted.
void FakeMonitorNode::SetAnswer(uint32_t method, uint32_t code) {
  std::lock_guard<std::mutex> g(m_cs);
  m_answers[method] = code;
}
void FakeMonitorNode::SetPeerCheck(std::function<uint32_t(uint32_t)> fn) {
  std::lock_guard<std::mutex> g(m_cs);
  m_peerCheck = std::move(fn);
}
void FakeMonitorNode::SetDataHandler(DataHandler fn) {
  std::lock_guard<std::mutex> g(m_cs);
  m_data = std::move(fn);
}
void FakeMonitorNode::SetAddFails(bool fail) {
  std::lock_guard<std::mutex> g(m_cs);
  m_addFails = fail;
}

// Follows the rules of AddObject: a name in use or SetAddFails(true) gives 0.
uint32_t FakeMonitorNode::AddRemote(const std::string& name, uint32_t cls) {
  return AddObject(name.c_str(), cls, 0, 0);
}

std::vector<FakeRequest> FakeMonitorNode::Requests(uint32_t method) {
  std::lock_guard<std::mutex> g(m_cs);
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : m_requests) {
    // UINT32_MAX selects the requests of all methods.
    if (method == UINT32_MAX || r.method == method) out.push_back(r);
  }
  return out;
}

std::vector<FakeReply> FakeMonitorNode::Replies() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_replies;
}

int FakeMonitorNode::Count(uint32_t method, const std::string& text) {
  int n = 0;
  // Requests does the locking; holding m_cs here as well would deadlock. Raw-byte requests have an
  // empty text and match only an empty search.
  for (const FakeRequest& r : Requests(method)) n += r.text == text ? 1 : 0;
  return n;
}

uint32_t FakeMonitorNode::Handle(const std::string& name) { return FindObject(name.c_str()); }

bool FakeMonitorNode::Has(uint32_t handle) {
  std::lock_guard<std::mutex> g(m_cs);
  return m_objects.count(handle) != 0;
}

std::vector<uint32_t> FakeMonitorNode::Deleted() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_deleted;
}

std::vector<std::pair<uint32_t, uint32_t>> FakeMonitorNode::Syncs() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_syncs;
}

MV_NODE_PARAM FakeMonitorNode::Param() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_param;
}

std::vector<MV_RELAY_ITEM> FakeMonitorNode::Relays() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_relays;
}

std::string FakeMonitorNode::Addr() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_addr;
}

bool FakeMonitorNode::Released() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_released;
}

IMVNodeProc* FakeMonitorNode::Proc() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_proc;
}

// Gives the param of the latest login, which the reply must carry back to be matched to it; 0 if
// there was none.
uint32_t FakeMonitorNode::LoginCall() {
  const auto logins = Requests(MV_METH_PEER_LOGIN);
  return logins.empty() ? 0 : logins.back().param;
}

// Forgets the recorded calls only; objects, set answers and handlers stay in force.
void FakeMonitorNode::ClearRecords() {
  std::lock_guard<std::mutex> g(m_cs);
  m_requests.clear();
  m_replies.clear();
  m_deleted.clear();
  m_syncs.clear();
}

int32_t FakeMonitorNode::Reply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) {
  // Proc reads the pointer under the lock and lets go of it, so OnReply can call straight back
  // into this node.
  IMVNodeProc* p = Proc();
  return p != nullptr ? p->OnReply(object, error, data, size, param) : 0;
}

int32_t FakeMonitorNode::Ext(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                             uint32_t sender) {
  IMVNodeProc* p = Proc();
  return p != nullptr ? p->OnExtRequest(object, method, data, size, reply, sender) : 0;
}

void FakeMonitorNode::ReplyLogin(uint32_t error) {
  MV_PEER_LOGIN_REPLY reply{};
  std::strcpy(reply.Param, "(Srv){ok}");
  // The whole struct is sent, not just the text. The server object must have been added first, or
  // the reply goes out with handle 0.
  Reply(Handle(MONITOR_SERVER_OBJECT), error, &reply, sizeof reply, LoginCall());
}

FakeNodeHub& FakeNodeHub::Get() {
  static FakeNodeHub hub;
  return hub;
}

IMVNode* FakeNodeHub::Create() {
  FakeNodeHub& hub = Get();
  std::lock_guard<std::mutex> g(hub.m_cs);
  hub.m_nodes.push_back(std::make_unique<FakeMonitorNode>());
  FakeMonitorNode* node = hub.m_nodes.back().get();
  // Runs before the caller gets the node, early enough to set its Initialize result. The hub's
  // lock is held, so the function may use the node but must not call back into the hub.
  if (hub.m_onCreate) hub.m_onCreate(*node);
  return node;
}

IMVClass* FakeNodeHub::CreateDataClass() { return new NullDataClass(); }

// The newest node, or null if none was made; the pointer is good until Reset.
FakeMonitorNode* FakeNodeHub::Current() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_nodes.empty() ? nullptr : m_nodes.back().get();
}

size_t FakeNodeHub::Made() {
  std::lock_guard<std::mutex> g(m_cs);
  return m_nodes.size();
}

void FakeNodeHub::Reset() {
  std::lock_guard<std::mutex> g(m_cs);
  // Destroys the nodes, so whoever got one from Create must be done with it. The create hook goes
  // too and does not carry over to the next test.
  m_nodes.clear();
  m_onCreate = nullptr;
}

void FakeNodeHub::OnCreate(std::function<void(FakeMonitorNode&)> fn) {
  std::lock_guard<std::mutex> g(m_cs);
  m_onCreate = std::move(fn);
}

}  // namespace sessiontest
