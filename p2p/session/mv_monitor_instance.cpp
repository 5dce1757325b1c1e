#include "p2p/session/mv_monitor_instance.h"

#include <cstring>
#include <string.h>

#include "p2p/session/mv_monitor_log.h"
#include "p2p/session/mv_monitor_text.h"
#include "p2p/session/mv_node_param.h"
#include "p2p/transport/mv_handle.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_sock_lib.h"
#include "p2p/transport/mv_socket_packets.h"
#include "p2p/transport/mv_time.h"
#include "p2p/transport/mv_trace.h"
#include "platform/tick.h"

namespace {
// Stays 50 even when MonitorTiming::tickMs is changed, so a test with a faster timer also sees its
// time-outs pass faster.
constexpr uint32_t kTickMs = 50;  // what one timer record counts toward an mvEvent time-out
// Caps the growth of the login back-off: at most 60 times 10 seconds, or 60 times 5 for a client
// with network errors.
constexpr uint32_t kLoginFailuresMax = 60;
constexpr uint32_t kThreadStop = 12;

// Overwrites the characters before clear(), which by itself need not erase them from memory;
// explicit_bzero is used because a plain memset of data about to be dropped may be optimised away.
bool Wiped(std::string* s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
  return true;
}
}  // namespace

CMVMonitor::CMVMonitor(const MonitorEnv& env) : m_env(env), m_node(this) {}

CMVMonitor::~CMVMonitor() {
  Cleanup();
  Wiped(&m_password);
}

// Returns 0 once the thread runs and the first start is queued. The server address is resolved and
// the login sent later on the message thread, so a wrong address or password does not show here; a
// successful login is reported by MV_EVENT_LOGIN.
int32_t CMVMonitor::Initialize(uint32_t mode, const char* objectId, const char* pass, const char* svrAddr,
                               const char* relayList, const MV_INIT_PARAM* param) {
  if (mode > MV_MODE_CAMERA || objectId == nullptr || pass == nullptr || svrAddr == nullptr ||
      relayList == nullptr || param == nullptr) {
    MonitorLogOut(0, "CMVMonitor::Initialize, iErr=MV_ERROR_BADPARAM");
    return MV_ERROR_BADPARAM;
  }
  MonitorLogOut(0, "CMVMonitor::Initialize, lpszUser=%s, lpszSvrAddr=%s, lpszRelayList=%s", objectId, svrAddr,
                relayList);
  for (int i = 0; i < 4; ++i) {
    if (param->uBufSize[i] != 0) m_bufSize[i] = param->uBufSize[i];
  }
  // What the node's send ring of each priority holds: a longer message can never be sent.
  MV_NODE_PARAM np = mvNodeParamDefault();
  const MV_NODE_PARAM ours = MonitorNodeParam(MONITOR_SESSIONS, "", m_bufSize, 0);
  mvNodeParamMerge(&np, &ours);
  const MV_SOCK_PARAM sp = mvNodeSockParam(np);
  // Write compares message lengths with these limits, so they are worked out from the same session
  // count and buffer sizes that NodeStart gives the node.
  for (int i = 0; i < 4; ++i) m_sendRoom[i] = static_cast<uint32_t>(sp.usSendRing[i]) * MV_SOCK_BLOCK_DATA;
  m_sessDrop = param->uSessDrop;
  m_tryTimeout = param->uTryTimeout;
  m_dropTimeout = m_sessDrop != 0 ? m_sessDrop : 10;

  if (m_env.timing.tickMs != 0) {
    m_timerId = mvTimerAdd(m_env.timing.tickMs, &m_timer, 0);
    if (m_timerId == 0) {
      Cleanup();
      return MV_ERROR_SYSTEM;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    m_mode.store(mode);
    m_sess = std::make_unique<std::array<MonitorSession, MONITOR_SESSIONS>>();
    m_sessFree.clear();
    for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
      mvCheckWordRenew(&(*m_sess)[i].check);
      m_sessFree.push_back(static_cast<uint16_t>(i));
    }
    const bool camera = mode == MV_MODE_CAMERA;
    m_ownName = std::string(camera ? "_CMR_" : "_CLT_") + objectId;
    m_password = pass;
    m_svrAddr = svrAddr;
    m_relayList = relayList;
    m_className = camera ? "mvCamera" : "mvClient";
    // Must be set before the thread starts and before Restart is called, because both loops end at
    // once while it is false.
    m_running.store(true);
    m_loggedIn.store(false);
    m_loginFailures = 0;
  }
  m_thread = std::make_unique<CMVMonitorThread>(this);
  if (m_thread->Start(0) == 0) {
    // Dropped before Cleanup, which would otherwise wait for a thread that never started.
    m_thread.reset();
    Cleanup();
    return MV_ERROR_SYSTEM;
  }
  if (Restart(0) == 0) {
    Cleanup();
    return MV_ERROR_SYSTEM;
  }
  return 0;
}

// Can be called repeatedly: the first test returns when nothing is left to undo. The order
// matters: the flags fall first so that loops end, then the thread and the timer go, and only then
// is the node taken down, when no message handler can use it any more.
void CMVMonitor::Cleanup() {
  if (m_mode.load() == MONITOR_MODE_NONE && !m_running.load() && !m_thread && m_timerId == 0) return;
  MonitorLogOut(0, "CMVMonitor::Cleanup");
  m_running.store(false);
  m_loggedIn.store(false);
  // From here Event gets kStopped from the queue and returns MV_ERROR_INIT to its caller.
  m_events.Stop();
  if (m_thread) {
    m_msgs.Stop();
    // Waits without holding m_cs. The thread may need that lock to finish its current message, and
    // holding it here would leave the two waiting for each other.
    m_thread->Wait();
    m_thread.reset();
    MonitorLogOut(0, "CMVMonitor::Cleanup, message thread stop");
  }
  if (m_timerId != 0) {
    mvTimerDelete(m_timerId);
    m_timerId = 0;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    m_mode.store(MONITOR_MODE_NONE);
    // Posts no MV_EVENT_LOGOUT, because m_loggedIn was already cleared above.
    NodeStop(m_env.timing.cleanupPauseMs);
    MonitorLogOut(0, "CMVMonitor::Cleanup, Node stop");
    m_ownName.clear();
    Wiped(&m_password);
    m_svrAddr.clear();
    m_relayList.clear();
    m_className.clear();
  }
  // Covers the case in which there was no thread and the queue was therefore not stopped earlier.
  m_msgs.Stop();
  MonitorLogOut(0, "CMVMonitor::Cleanup finish");
}

// The meaning of p1 to p3 and t1 depends on the kind and is fixed by Dispatch; a restart, for
// example, carries its delay in p1. False means the queue did not take the message.
bool CMVMonitor::PostMsg(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, std::string t1) {
  MONITOR_MSG m;
  m.kind = kind;
  m.p1 = p1;
  m.p2 = p2;
  m.p3 = p3;
  m.t1 = std::move(t1);
  return m_msgs.Post(std::move(m));
}

bool CMVMonitor::EventPost(uint32_t kind, uint32_t sess, uint32_t event, uint32_t prio) {
  MONITOR_EVENT e;
  e.kind = kind;
  e.sess = sess;
  e.event = event;
  e.prio = prio;
  return m_events.Post(e);
}

// With the default timing, every twentieth call of 50 ms posts one message for the one-second
// work. Each call also posts a tick event, from which Event measures its time-outs. It runs
// without the main lock, hence the atomic counter.
void CMVMonitor::TimerTick() {
  const uint32_t calls = m_timerCalls.fetch_add(1) + 1;
  if (calls >= m_env.timing.ticksPerSecond) {
    m_timerCalls.store(0);
    PostMsg(MONITOR_MSG_TICK, 0, 0, 0, {});
  }
  EventPost(MONITOR_EVENT_TICK, 0, 0, 0);
}

// Only queues the request; the delay, in seconds, is counted down later by MsgTick. A full set of
// default tries lasts about 256 times 100 ms, or 25.6 seconds, and ends early when the instance
// stops running.
uint32_t CMVMonitor::Restart(uint32_t delay) {
  for (uint32_t i = 0; i < m_env.timing.postTries && m_running.load(); ++i) {
    if (PostMsg(MONITOR_MSG_RESTART, delay, 0, 0, {})) return 1;
    mvSleep(m_env.timing.postRetryMs);
  }
  mvLogOut(0, "Monitor::Restart: failed.");
  return 0;
}

void CMVMonitor::ThreadProc() {
  mvDebugTrace("CMVMonitor::ThreadProc, start");
  MONITOR_MSG msg;
  while (m_running.load() && m_msgs.Take(&msg)) {
    if (msg.kind >= kThreadStop) {
      // Each message taken is matched by one Done, on this way out too, as WaitIdle relies on the
      // queue's account of unfinished work.
      m_msgs.Done();
      break;
    }
    {
      std::lock_guard<std::recursive_mutex> guard(m_cs);
      // Asked again under the lock, because Cleanup may have cleared the flag after the message
      // was taken.
      if (m_running.load()) Dispatch(msg);
    }
    m_msgs.Done();
  }
  mvDebugTrace("CMVMonitor::ThreadProc, stop");
}

// Called with m_cs held, so the handlers may use the session table and the node without locking.
// Unknown kinds are ignored.
void CMVMonitor::Dispatch(MONITOR_MSG& m) {
  switch (m.kind) {
    case MONITOR_MSG_TICK:
      MsgTick();
      break;
    case MONITOR_MSG_RESTART:
      MsgRestart(m.p1);
      break;
    case MONITOR_MSG_LOGIN_REPLY:
      MsgLoginReply(m.p1);
      break;
    case MONITOR_MSG_CALL_REPLY:
      MsgCallReply(m.p1);
      break;
    case MONITOR_MSG_SERVER_NOTIFY:
      MsgServerNotify(m.t1);
      break;
    case MONITOR_MSG_PEER_NOTIFY:
      MsgPeerNotify(m.p1, m.t1);
      break;
    case MONITOR_MSG_PEER_SYNC:
      MsgPeerSync(m.p1, m.p2, m.p3);
      break;
    case MONITOR_MSG_PEER_REQUEST:
      MsgPeerRequest(m.p1, m.p2, m.t1);
      break;
    case MONITOR_MSG_PEER_REPLY:
      MsgPeerReply(m.p1, m.p2, m.p3, m.t1);
      break;
    case MONITOR_MSG_PEER_INFO:
      MsgPeerGetInfo(m.p1, m.t1);
      break;
    case MONITOR_MSG_DATA_SYNC:
      MsgDataSync(m.p1, m.p2);
      break;
    case MONITOR_MSG_DATA_EVENT:
      MsgDataEvent(m.p1, m.p2, m.p3);
      break;
    default:
      break;
  }
}

void CMVMonitor::MsgTick() {
  ++m_seconds;
  // Zero means that no start is pending. A delay of 5 falls to 1 over four ticks and the fifth
  // starts the node, which MsgRestart has already stopped. Restart comes after NodeStart because
  // NodeStart empties the message queue and would discard the new request.
  if (m_restartCountdown != 0 && --m_restartCountdown == 0) {
    if (NodeStart() == 0) Restart(m_env.timing.startFailDelay);
  }
  ClosingTimer();
  if (m_mode.load() == MV_MODE_CLIENT) {
    SessSendActive();
  } else if (m_mode.load() == MV_MODE_CAMERA) {
    TimerCamera();
  }
}

// Stops the node in either case. A new delay replaces one still running, and a delay of 0 cancels
// it and starts the node at once.
void CMVMonitor::MsgRestart(uint32_t delay) {
  NodeStop(m_env.timing.restartPauseMs);
  if (delay > 0) {
    MonitorLogOut(0, "Monitor::MsgRestart, uDelay=%u", delay);
    m_restartCountdown = delay;
    return;
  }
  m_restartCountdown = 0;
  // A start that fails at once waits before the next one, so an unusable
  // server address does not keep the thread busy.
  if (NodeStart() == 0) Restart(m_env.timing.startFailDelay);
}

uint32_t CMVMonitor::NodeStart() {
  MonitorLogOut(0, "Monitor: NodeStart");
  m_msgs.Clear();
  m_events.Clear();
  MV_ADDR server{};
  // The server's name is looked up within the engine's bound, or until the instance stops.
  const auto stopping = [this] { return !m_running.load(); };
  if (m_svrAddr.empty() || mvDomainToAddr(m_svrAddr.c_str(), 2, &server, nullptr, stopping) == 0) {
    MonitorLogOut(0, "Monitor: NodeStart: Parse server addr failed. SvrAddr=%s", m_svrAddr.c_str());
    return 0;
  }
  MV_RELAY_ITEM relays[MONITOR_RELAY_MAX];
  uint32_t count = MonitorParseRelayList(m_relayList, relays, MONITOR_RELAY_MAX);
  if (count == 0) {
    const uint16_t ports[2] = {443, 8000};
    for (uint32_t i = 0; i < 2; ++i) {
      MV_ADDR a = server;
      a.port = ports[i];
      std::memset(&relays[i], 0, sizeof relays[i]);
      relays[i].uType = i;
      relays[i].uLoad = 0;
      mvAddrToStr(&a, relays[i].szAddr, sizeof relays[i].szAddr);
    }
    count = 2;
  }
  if (m_node.Initialize(m_env, MONITOR_SESSIONS, server, m_className.c_str(), relays, count, m_bufSize,
                        m_tryTimeout) == 0) {
    MonitorLogOut(0, "Monitor: NodeStart: Init node failed");
    return 0;
  }
  if (m_node.Login(m_ownName.c_str(), m_password, "") == 0) {
    MonitorLogOut(0, "Monitor: NodeStart: Login failed");
    NodeStop(0);
    return 0;
  }
  MonitorLogOut(0, "Monitor: NodeStart success");
  return 1;
}

void CMVMonitor::NodeStop(uint32_t pauseMs) {
  MonitorLogOut(0, "Monitor: NodeStop");
  // The exchange lets just one caller see the change from logged in to logged out, so one login
  // gives at most one logout event. The pause further down lies between Logout and Clean, while
  // the node still exists.
  if (m_loggedIn.exchange(false)) EventPost(MONITOR_EVENT_INSTANCE, 0, MV_EVENT_LOGOUT, 0);
  if (m_node.Node() != nullptr) m_node.Logout();
  if (pauseMs != 0) mvSleep(pauseMs);
  m_node.Clean();
  m_ownAddrLcl.clear();
  m_ownTunnelLcl.clear();
  m_ownThrough = 0;
  m_ownInfoTries = 0;
  m_ownInfoReported = false;
  SessForgetNode();
}

void CMVMonitor::MsgLoginReply(uint32_t error) {
  if (error == 0) {
    if (!m_loggedIn.exchange(true)) EventPost(MONITOR_EVENT_INSTANCE, 0, MV_EVENT_LOGIN, 0);
    m_loginFailures = 0;
    OwnInfoAsk();
    if (!m_sess) return;
    // Sessions keep their slots across a node restart, so each one still taken gets a fresh idle
    // count and has its status checked against the new login.
    for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
      MonitorSession& s = (*m_sess)[i];
      if (s.state == MONITOR_SESS_FREE) continue;
      s.idle = 0;
      SessCheckStatus(i);
    }
    return;
  }
  MonitorLogOut(0, "Monitor::MsgLoginReply, uErr=%u", error);
  const bool camera = m_mode.load() == MV_MODE_CAMERA;
  uint32_t unit = 10;
  if (error == 11 || error == 12 || error == 14) {
    mvLogOut(3, "Monitor: LoginReply, Login timeout or network error.");
    unit = camera ? 10 : 5;
  }
  // The wait grows with the failures counted so far. The first failure restarts with delay 0; a
  // camera then waits 10, 20, 30 seconds and so on up to 600. The counter is raised after its use
  // and returns to 0 on a successful login.
  Restart(unit * m_loginFailures);
  if (m_loginFailures < kLoginFailuresMax) ++m_loginFailures;
}

void CMVMonitor::MsgCallReply(uint32_t error) {
  // Without a login these errors are left alone, since the login reply brings its own restart.
  if (m_loggedIn.load() && (error == 11 || error == 12)) Restart(1);
}

void CMVMonitor::OwnInfoAsk() {
  if (m_loggedIn.load() && !m_ownInfoReported) m_node.PeerGetInfo(m_node.ServerObject());
}

// Loops while result is 1; 0 means an event was found and a negative value is the error to return.
// The main lock is taken only inside Deliver and WritableNow, so a waiting caller does not hold up
// the message thread.
int32_t CMVMonitor::Event(uint32_t* sessId, uint32_t* event, uint32_t* prio, uint32_t timeoutMs) {
  if (sessId == nullptr || event == nullptr || prio == nullptr) {
    MonitorLogOut(0, "MVMonitor::Event, iErr=MV_ERROR_BADPARAM");
    return MV_ERROR_BADPARAM;
  }
  if (!m_running.load()) {
    MonitorLogOut(0, "MVMonitor::Event, iErr=MV_ERROR_INIT");
    return MV_ERROR_INIT;
  }
  uint32_t elapsed = 0;
  bool waited = false;
  int32_t result = 1;
  while (result > 0) {
    MONITOR_EVENT ev;
    const CMonitorEventQueue::Take got = m_events.Pop(&ev);
    if (got == CMonitorEventQueue::Take::kStopped) {
      result = MV_ERROR_INIT;
      break;
    }
    if (got == CMonitorEventQueue::Take::kEmpty) {
      // Reached only with an empty queue, so queued events go first. It tells a caller who names a
      // session that it can write, without a new event being needed.
      if (*sessId != 0 && WritableNow(*sessId, *prio)) {
        *event = MV_EVENT_WRITE;
        result = 0;
        break;
      }
      m_events.Wait();
      waited = true;
      continue;
    }
    switch (ev.kind) {
      case MONITOR_EVENT_TICK:
        // Ticks queued before the first wait belong to time before this call and are not counted.
        // The comparison is strict because the first tick may follow at once: with a limit of 100
        // and single ticks, 50 and 100 go on and 150 ends the wait.
        if (waited && timeoutMs != 0) {
          elapsed += kTickMs * ev.ticks;
          if (elapsed > timeoutMs) result = MV_ERROR_TIMEOUT;
        }
        break;
      case MONITOR_EVENT_SESSION:
        if (Deliver(ev, sessId, event, prio)) result = 0;
        break;
      case MONITOR_EVENT_INSTANCE:
        // A login event that was overtaken by a logout is dropped; other instance events pass.
        if (ev.event != MV_EVENT_LOGIN || m_loggedIn.load()) {
          *event = ev.event;
          result = 0;
        }
        break;
      default:
        result = MV_ERROR_INIT;
        break;
    }
  }
  if (result == 0) {
    MonitorLogOut(1, "CMVMonitor::Event, uSessIDNow=%u, uEventNow=%u, uPrio=%u, uStamp=%u", *sessId, *event,
                  *prio, brisca::GetTickCount());
  } else if (result != MV_ERROR_TIMEOUT) {
    MonitorLogOut(0, "CMVMonitor::Event, iErr=%d", result);
  }
  return result;
}

// An event may be outdated by the time it is popped, so it is checked again under the lock. False
// makes Event drop it and go on to the next one. While logged out, no session event passes, not
// even a close.
bool CMVMonitor::Deliver(const MONITOR_EVENT& ev, uint32_t* sessId, uint32_t* event, uint32_t* prio) {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (!m_running.load() || !m_loggedIn.load()) return false;
  MonitorSession* s = SessOf(ev.sess);
  if (s == nullptr) {
    // Session 0 stands for the instance itself, whose only event on this path is its completed
    // connect info.
    if (ev.sess != 0 || ev.event != MV_EVENT_INFO) return false;
    *sessId = 0;
    *event = ev.event;
    return true;
  }
  switch (ev.event) {
    case MV_EVENT_CONNECT:
      if (s->state != MONITOR_SESS_CONNECTED) return false;
      break;
    case MV_EVENT_CLOSE:
    case MV_EVENT_OFFLINE:
    case MV_EVENT_INFO:
      break;
    case MV_EVENT_WRITE:
    case MV_EVENT_READ: {
      const bool write = ev.event == MV_EVENT_WRITE;
      if (s->state != MONITOR_SESS_CONNECTED) {
        MonitorLogOut(0, write ? "CMVMonitor::MsgSessEvent, Write event. No connected"
                               : "CMVMonitor::MsgSessEvent, Read event. No connected");
        return false;
      }
      if (ev.prio >= MONITOR_PRIOS) return false;
      const uint32_t bit = (write ? MONITOR_SESS_WRITABLE : MONITOR_SESS_READABLE) << ev.prio;
      if ((s->flags & bit) == 0) return false;
      uint32_t amount = 0;
      // The flag alone is not enough, as the data may have been read or the room used up since. A
      // result of 0 or an error clears the flag and drops the event.
      if (s->dataObj == 0 || m_node.DataRemain(s->dataObj, write ? 1 : 0, ev.prio, &amount) <= 0) {
        s->flags &= ~bit;
        return false;
      }
      *prio = ev.prio;
      break;
    }
    default:
      return false;
  }
  *sessId = ev.sess;
  *event = ev.event;
  return true;
}

// Trusts the flag and does not ask the node. That works together with Write, which clears the flag
// when there is no room; otherwise Event would report the session writable again and again.
bool CMVMonitor::WritableNow(uint32_t sessId, uint32_t prio) {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  const MonitorSession* s = SessOf(sessId);
  if (s == nullptr || s->state != MONITOR_SESS_CONNECTED) return false;
  const uint32_t mask = prio >= MONITOR_PRIOS ? MONITOR_SESS_WRITABLE_ALL : (MONITOR_SESS_WRITABLE << prio);
  return (s->flags & mask) != 0;
}

int32_t CMVMonitor::Ready() const {
  if (!m_running.load()) return MV_ERROR_INIT;
  return m_loggedIn.load() ? 0 : MV_ERROR_NOLOGIN;
}

int32_t CMVMonitor::DataSession(uint32_t sessId, MonitorSession** out) {
  // Ready was asked before the lock was taken, and Cleanup may have run in between.
  if (!m_running.load()) return MV_ERROR_INIT;
  MonitorSession* s = SessOf(sessId);
  if (s == nullptr) return MV_ERROR_BADSESSID;
  // After a close the slot stays, without its data object.
  if (s->state != MONITOR_SESS_CONNECTED || s->dataObj == 0) return MV_ERROR_NOCONNECT;
  *out = s;
  return 0;
}

int32_t CMVMonitor::Read(uint32_t sessId, uint8_t* buf, uint32_t len, uint32_t* prio) {
  if (buf == nullptr || len == 0 || prio == nullptr) {
    MonitorLogOut(0, "CMVMonitor::Read, iErr=MV_ERROR_BADPARAM");
    return MV_ERROR_BADPARAM;
  }
  if (const int32_t r = Ready(); r != 0) return r;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  MonitorSession* s = nullptr;
  if (const int32_t r = DataSession(sessId, &s); r != 0) return r;
  uint32_t room = 0;
  // The lock is held across the call, so no message handler can remove the data object during the
  // read.
  const int32_t r = m_node.DataRead(s->dataObj, buf, len, prio, &room);
  MonitorLogOut(1, "CMVMonitor::Read, uSessID=%u, iRet=%d", sessId, r);
  return r;
}

int32_t CMVMonitor::Write(uint32_t sessId, const uint8_t* data, uint32_t len, uint32_t prio) {
  // The priority is tested before it indexes m_sendRoom. A message longer than the whole ring is a
  // bad parameter and not MV_ERROR_WOULDBLOCK, which would have the caller wait for room that can
  // never suffice.
  if (data == nullptr || len == 0 || prio >= MONITOR_PRIOS || len > m_sendRoom[prio]) {
    MonitorLogOut(0, "CMVMonitor::Write, iErr=MV_ERROR_BADPARAM");
    return MV_ERROR_BADPARAM;
  }
  if (const int32_t r = Ready(); r != 0) return r;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  MonitorSession* s = nullptr;
  if (const int32_t r = DataSession(sessId, &s); r != 0) return r;
  uint32_t room = 0;
  const int32_t r = m_node.Write(s->dataObj, data, len, prio, &room);
  // No room now: the writer waits for MV_EVENT_WRITE instead of being told
  // the session is writable again at once.
  if (r == MV_ERROR_WOULDBLOCK) s->flags &= ~(MONITOR_SESS_WRITABLE << prio);
  MonitorLogOut(1, "CMVMonitor::Write, uSessID=%u, uPrio=%u, iRet=%d", sessId, prio, r);
  return r;
}

int32_t CMVMonitor::Info(uint32_t sessId, MV_INFO* info) {
  if (const int32_t r = Ready(); r != 0) return r;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (!m_running.load()) return MV_ERROR_INIT;
  MonitorLogOut(0, "CMVMonitor::Info, uSessID=%u, uStamp=%u", sessId, brisca::GetTickCount());
  const MonitorSession* s = nullptr;
  if (sessId != 0) {
    s = SessOf(sessId);
    if (s == nullptr) return MV_ERROR_SYSTEM;
  }
  if (info == nullptr) return MV_ERROR_BADPARAM;
  std::memset(info, 0, sizeof *info);
  auto put = [](char* out, size_t cap, const std::string& text) {
    // Copies at most cap - 1 bytes into the zeroed block, so a terminator always remains: a name
    // of 200 characters arrives as its first 127.
    std::memcpy(out, text.data(), std::min(text.size(), cap - 1));
  };
  if (s != nullptr) {
    put(info->szPeer, sizeof info->szPeer, s->peerName);
    put(info->szAddrPub, sizeof info->szAddrPub, s->addrRmt);
    put(info->szAddrPriv, sizeof info->szAddrPriv, s->addrPriv);
    info->uType = s->through;
  } else {
    put(info->szPeer, sizeof info->szPeer, m_ownName);
    put(info->szAddrPub, sizeof info->szAddrPub, m_ownAddrLcl);
    put(info->szAddrPriv, sizeof info->szAddrPriv, m_ownTunnelLcl);
    info->uType = m_ownThrough;
  }
  return 0;
}
