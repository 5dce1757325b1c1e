// The part of a monitor instance that talks to its node: node creation with
// the monitor's parameter block, the server peer object, the login, the data
// calls and their codes, the peer requests, a small list of outstanding calls,
// and the node's callbacks, which become messages for the instance's thread.
//
// The operations run under the instance's main lock; the callbacks run on the
// node's dispatch thread without it and touch only atomics, the call list
// (its own lock) and the node.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "p2p/session/mv_class.h"
#include "p2p/session/mv_inode.h"
#include "p2p/session/mv_monitor_env.h"
#include "p2p/session/mv_monitor_records.h"

class CMVMonitor;

constexpr uint32_t MONITOR_SESSIONS = 256;
constexpr uint32_t MONITOR_CALLS = 32;
constexpr uint32_t MONITOR_NO_CLASS = 65535;

// A node's request code, read as signed: 0 or less is accepted.
inline bool MonitorAccepted(uint32_t code) { return static_cast<int32_t>(code) <= 0; }

// The interface's code for a node code of a data call.
enum class MonitorDataCall { kWrite, kRead, kRemain };
int32_t MonitorMapDataCode(MonitorDataCall call, uint32_t code);

// The monitor's node parameter block.
MV_NODE_PARAM MonitorNodeParam(uint32_t sessions, const char* className, const uint32_t bufSize[4],
                               uint32_t tryTimeout);

class CMVMonitorNode {
 public:
  explicit CMVMonitorNode(CMVMonitor* mon) : m_mon(mon), m_proc(this) {}
  virtual ~CMVMonitorNode();
  CMVMonitorNode(const CMVMonitorNode&) = delete;
  CMVMonitorNode& operator=(const CMVMonitorNode&) = delete;

  uint32_t Initialize(const MonitorEnv& env, uint32_t sessions, const MV_ADDR& server, const char* className,
                      const MV_RELAY_ITEM* relays, uint32_t relayCount, const uint32_t bufSize[4],
                      uint32_t tryTimeout);
  void Clean();
  uint32_t Login(const char* own, const std::string& password, const char* comment);
  void Logout();

  int32_t Write(uint32_t data, const uint8_t* buf, uint32_t len, uint32_t prio, uint32_t* result);
  int32_t DataRead(uint32_t data, uint8_t* buf, uint32_t len, uint32_t* prio, uint32_t* result);
  int32_t DataRemain(uint32_t data, uint32_t side, uint32_t prio, uint32_t* amount);

  uint32_t PeerAdd(const char* name);
  uint32_t PeerNotify(uint32_t peer, const char* command, const char* text);
  uint32_t PeerCheck(uint32_t peer, bool force);
  uint32_t PeerGetInfo(uint32_t object);
  // "%s" call request to a peer (session id as call parameter); 0 or the node code.
  uint32_t PeerCall(uint32_t peer, const std::string& text, uint32_t param);
  uint32_t PeerReply(uint32_t reply, uint32_t error, const std::string& text);
  // Request 35 to the server through the call list.
  uint32_t ServerCall(uint32_t method, const std::string& text, uint32_t param);

  uint32_t CallAlloc(uint16_t method, uint32_t p1, uint32_t p2);
  void CallFree(uint32_t id);

  IMVNode* Node() const { return m_node.load(); }
  uint32_t ServerObject() const { return m_svrObj.load(); }
  uint32_t OwnObject() const { return m_ownObj.load(); }
  void ForgetOwnObject() { m_ownObj.store(0); }
  bool NodeLoggedIn() const { return m_loggedIn.load(); }
  void ClearNodeLogin() { m_loggedIn.store(false); }
  std::string ObjectName(uint32_t object);
  uint32_t ObjectClass(uint32_t object);

  // Node callbacks.
  int32_t OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param);
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                       uint32_t sender);

 private:
  class CMVMonitorNodeProc final : public IMVNodeProc {
   public:
    explicit CMVMonitorNodeProc(CMVMonitorNode* owner) : m_owner(owner) {}
    int32_t OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply) override {
      return m_owner->OnReply(object, error, data, size, reply);
    }
    int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                         uint32_t param) override {
      return m_owner->OnExtRequest(object, method, data, size, reply, param);
    }

   private:
    CMVMonitorNode* m_owner;
  };
  struct Call {
    uint16_t check = 0;
    uint16_t method = 0;
    uint32_t p1 = 0, p2 = 0;
    bool used = false;
  };
  bool CallTake(uint32_t id, Call* out);
  void LoginReply(uint32_t error, const void* data, uint32_t size);
  void PeerInfoPost(const void* data, uint32_t size, uint32_t error, uint32_t param, uint32_t object);
  void DataEvent(uint32_t object, uint32_t method, uint32_t prio);
  int32_t DataCall(MonitorDataCall call, uint32_t data, uint32_t method, void* block, uint32_t size);
  uint32_t Fail(const char* line);

  CMVMonitor* m_mon;
  CMVMonitorNodeProc m_proc;
  std::atomic<IMVNode*> m_node{nullptr};
  IMVClass* m_dataClass = nullptr;
  std::string m_ownName;  // under m_callCs
  std::atomic<uint32_t> m_ownObj{0};
  std::atomic<uint32_t> m_svrObj{0};
  std::atomic<bool> m_loggedIn{false};
  std::mutex m_callCs;
  Call m_calls[MONITOR_CALLS];
  bool m_callsReady = false;
};
