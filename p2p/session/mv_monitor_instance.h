// One monitor instance: one login to a P2P server under one object name, with
// its message thread, its 50 ms timer, its node (through CMVMonitorNode), its
// session table and the two queues. Every message handler and every session
// operation runs under the main lock; mvEvent waits outside it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/session/mv_monitor.h"
#include "p2p/session/mv_monitor_env.h"
#include "p2p/session/mv_monitor_node_adapter.h"
#include "p2p/session/mv_monitor_queue.h"
#include "p2p/session/mv_monitor_session.h"
#include "p2p/transport/mv_thread.h"
#include "p2p/transport/mv_timer.h"

constexpr uint32_t MONITOR_MODE_NONE = 2;
constexpr uint32_t MONITOR_NO_INDEX = 65535;

class CMVMonitor {
 public:
  explicit CMVMonitor(const MonitorEnv& env);
  virtual ~CMVMonitor();
  CMVMonitor(const CMVMonitor&) = delete;
  CMVMonitor& operator=(const CMVMonitor&) = delete;

  int32_t Initialize(uint32_t mode, const char* objectId, const char* pass, const char* svrAddr,
                     const char* relayList, const MV_INIT_PARAM* param);
  void Cleanup();

  // The work of the interface functions (the handle was checked).
  int32_t Open(const char* cameraId, uint32_t* sessId);
  void Close(uint32_t sessId);
  int32_t Event(uint32_t* sessId, uint32_t* event, uint32_t* prio, uint32_t timeoutMs);
  int32_t Read(uint32_t sessId, uint8_t* buf, uint32_t len, uint32_t* prio);
  int32_t Write(uint32_t sessId, const uint8_t* data, uint32_t len, uint32_t prio);
  int32_t Info(uint32_t sessId, MV_INFO* info);

  // One call of the 50 ms timer (the timer service's thread, or a test).
  void TimerTick();

  // For the node adapter (any thread).
  bool PostMsg(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, std::string t1);
  bool EventPost(uint32_t kind, uint32_t sess, uint32_t event, uint32_t prio);
  uint32_t Restart(uint32_t delay);
  bool Running() const { return m_running.load(); }
  bool LoggedIn() const { return m_loggedIn.load(); }
  uint32_t Mode() const { return m_mode.load(); }

  // Inspection for tests.
  bool WaitIdle(uint32_t timeoutMs) { return m_msgs.WaitIdle(timeoutMs); }
  const std::string& OwnName() const { return m_ownName; }
  size_t EventsQueued() { return m_events.Size(); }
  uint64_t EventWaits() { return m_events.Waits(); }
  CMVMonitorNode& Adapter() { return m_node; }
  std::recursive_mutex& MainLock() { return m_cs; }
  uint32_t LoginFailures() const { return m_loginFailures; }
  uint32_t RestartCountdown() const { return m_restartCountdown; }

 private:
  class CMVMonitorTimer final : public IMVTimerProc {
   public:
    explicit CMVMonitorTimer(CMVMonitor* mon) : m_mon(mon) {}
    uint32_t TimerProc(uint32_t, uint32_t) override {
      m_mon->TimerTick();
      return 0;
    }

   private:
    CMVMonitor* m_mon;
  };
  class CMVMonitorThread final : public CMVThread {
   public:
    explicit CMVMonitorThread(CMVMonitor* mon) : m_mon(mon) {}
    ~CMVMonitorThread() override { Wait(); }

   protected:
    void Run() override { m_mon->ThreadProc(); }

   private:
    CMVMonitor* m_mon;
  };

  void ThreadProc();
  void Dispatch(MONITOR_MSG& msg);

  // Instance life (mv_monitor_instance.cpp).
  void MsgTick();
  void MsgRestart(uint32_t delay);
  uint32_t NodeStart();
  void NodeStop(uint32_t pauseMs);
  void MsgLoginReply(uint32_t error);
  void MsgCallReply(uint32_t error);
  bool Deliver(const MONITOR_EVENT& ev, uint32_t* sessId, uint32_t* event, uint32_t* prio);

  // Sessions (mv_monitor_session.cpp).
  MonitorSession* SessOf(uint32_t sessId);
  uint32_t SessId(uint32_t index) const;
  uint32_t SessAlloc(const std::string& peer);
  void SessFree(uint32_t index);
  // Frees the oldest slots that the peer ended until it holds at most keep.
  void SessFreeEndedBeyond(const std::string& peer, uint32_t keep);
  uint32_t SessFindByName(const std::string& name) const;
  uint32_t SessFindByData(uint32_t data) const;
  uint32_t SessFindByPeer(uint32_t peer) const;
  bool SessCheckStatus(uint32_t index);
  uint32_t SessCheckPeer(uint32_t index);
  uint32_t SessSendOpen(uint32_t index);
  uint32_t SessSendClose(uint32_t index);
  bool SessClose(uint32_t index);
  void SessOffline(uint32_t index);
  bool SessEventPost(uint32_t index, uint32_t event);
  bool SessDrop(uint32_t index, uint32_t event);
  uint32_t DataAdd(uint32_t index, const std::string& name);
  uint32_t CallRequest(uint32_t method, const std::string& text, uint32_t param);
  void SessForgetNode();
  void PeerRelease(uint32_t peer);
  void ClosingTimer();
  void SessSendActive();
  void TimerCamera();
  void OwnInfoAsk();
  bool WritableNow(uint32_t sessId, uint32_t prio);
  // MV_ERROR_INIT or MV_ERROR_NOLOGIN, or 0.
  int32_t Ready() const;
  // Under the main lock: the connected session with a data object, or the error.
  int32_t DataSession(uint32_t sessId, MonitorSession** out);

  // Peer messages (mv_monitor_peer_msg.cpp).
  void MsgServerNotify(const std::string& text);
  void MsgPeerNotify(uint32_t peer, const std::string& text);
  void MsgPeerSync(uint32_t peer, uint32_t action, uint32_t flag);
  void MsgPeerRequest(uint32_t sender, uint32_t reply, const std::string& text);
  uint32_t MsgSessOpen(uint32_t sender, const std::string& items, std::string* answer);
  uint32_t MsgSessClose(uint32_t sender);
  void MsgPeerReply(uint32_t error, uint32_t sessId, uint32_t peer, const std::string& text);
  void MsgSessOpenReply(uint32_t sessId, uint32_t peer, const std::string& items);
  void MsgPeerGetInfo(uint32_t object, const std::string& text);
  void MsgDataSync(uint32_t data, uint32_t action);
  void MsgDataEvent(uint32_t data, uint32_t method, uint32_t prio);

  MonitorEnv m_env;
  CMVMonitorNode m_node;
  CMVMonitorTimer m_timer{this};
  std::unique_ptr<CMVMonitorThread> m_thread;

  std::string m_ownName, m_password, m_svrAddr, m_relayList, m_className;
  std::atomic<uint32_t> m_mode{MONITOR_MODE_NONE};
  std::atomic<bool> m_running{false};
  uint32_t m_timerId = 0;
  std::atomic<bool> m_loggedIn{false};
  uint32_t m_seconds = 0;
  std::atomic<uint32_t> m_timerCalls{0};
  uint32_t m_dropTimeout = 10;
  uint32_t m_restartCountdown = 0;
  uint32_t m_loginFailures = 0;
  std::recursive_mutex m_cs;

  // Own connect info.
  uint32_t m_ownThrough = 0;
  uint32_t m_ownInfoTries = 0;
  bool m_ownInfoReported = false;
  std::string m_ownAddrLcl, m_ownTunnelLcl;

  CMonitorMsgQueue m_msgs;
  std::unique_ptr<std::array<MonitorSession, MONITOR_SESSIONS>> m_sess;
  std::vector<uint16_t> m_sessFree;  // indices; the head is taken first
  std::vector<MonitorClosing> m_closing;
  CMonitorEventQueue m_events;

  uint32_t m_bufSize[4] = {128, 128, 256, 256};
  uint32_t m_sendRoom[4] = {};  // bytes the send ring of each priority holds
  uint32_t m_sessDrop = 0;
  uint32_t m_tryTimeout = 0;
};
