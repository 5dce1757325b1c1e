// The session table of a monitor instance: allocation, status checks, the
// open and close requests, closing, and the one-second session timers.
#include <algorithm>
#include <cstdio>

#include "p2p/session/mv_monitor_instance.h"
#include "p2p/session/mv_monitor_log.h"
#include "p2p/session/mv_monitor_text.h"
#include "p2p/transport/mv_handle.h"
#include "platform/tick.h"

namespace {
constexpr uint32_t kActiveEvery = 5;
constexpr uint32_t kCameraDrop = 15;
// Codes 5 and 6 from a peer check make SessCheckPeer look the peer object up again by name. The
// send functions also return 6 when a session has no peer object.
constexpr uint32_t kNoObject = 5;
constexpr uint32_t kNotChecked = 6;

// Builds, for example, "SessOpen?Sess=17". The longest result, "SessClose?Sess=" with ten digits,
// has 25 characters and fits the buffer.
std::string Request(const char* command, uint32_t sessId) {
  char text[64];
  std::snprintf(text, sizeof text, "%s?Sess=%u", command, sessId);
  return text;
}
}  // namespace

// The id joins the slot index with the slot's check word. The word is renewed when a slot is taken
// and when it is freed, so an old id stops matching although the index is used again.
uint32_t CMVMonitor::SessId(uint32_t index) const { return mvHandleMake(index, (*m_sess)[index].check); }

MonitorSession* CMVMonitor::SessOf(uint32_t sessId) {
  const uint32_t i = mvHandleIndex(sessId);
  if (!m_sess || i >= MONITOR_SESSIONS) return nullptr;
  MonitorSession& s = (*m_sess)[i];
  if (s.state == MONITOR_SESS_FREE || s.check != mvHandleCheck(sessId)) return nullptr;
  return &s;
}

uint32_t CMVMonitor::SessFindByName(const std::string& name) const {
  if (!m_sess || name.empty()) return MONITOR_NO_INDEX;
  for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
    const MonitorSession& s = (*m_sess)[i];
    // An ended session keeps its slot but no longer answers to its name, so a new open by the same
    // peer gets a slot of its own.
    if (s.state != MONITOR_SESS_FREE && !s.ended && s.peerName == name) return i;
  }
  return MONITOR_NO_INDEX;
}

uint32_t CMVMonitor::SessFindByData(uint32_t data) const {
  if (!m_sess || data == 0) return MONITOR_NO_INDEX;
  for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
    const MonitorSession& s = (*m_sess)[i];
    if (s.state != MONITOR_SESS_FREE && s.dataObj == data) return i;
  }
  return MONITOR_NO_INDEX;
}

uint32_t CMVMonitor::SessFindByPeer(uint32_t peer) const {
  if (!m_sess || peer == 0) return MONITOR_NO_INDEX;
  for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
    const MonitorSession& s = (*m_sess)[i];
    if (s.state != MONITOR_SESS_FREE && !s.ended && s.peerObj == peer) return i;
  }
  return MONITOR_NO_INDEX;
}

uint32_t CMVMonitor::SessAlloc(const std::string& peer) {
  if (!m_sess || m_sessFree.empty()) return MONITOR_NO_INDEX;
  // Slots are taken from the front and returned at the back, so the one that has been free longest
  // is used first.
  const uint32_t i = m_sessFree.front();
  m_sessFree.erase(m_sessFree.begin());
  IMVNode* node = m_node.Node();
  // An object of this name may still exist, for instance while an earlier close waits for its
  // answer. It is then checked and shared instead of added again.
  uint32_t h = node != nullptr ? node->FindObject(peer.c_str()) : 0;
  if (h != 0) {
    m_node.PeerCheck(h, true);
  } else {
    h = m_node.PeerAdd(peer.c_str());
  }
  MonitorSession& s = (*m_sess)[i];
  // The check word must survive the reset, since renewing it from its old value is what sets the
  // new id apart from the previous one.
  const uint16_t check = s.check;
  s = MonitorSession{};
  s.check = check;
  mvCheckWordRenew(&s.check);
  s.state = MONITOR_SESS_OPENING;
  s.peerName = peer;
  s.peerObj = h;
  MonitorLogOut(0, "CMVMonitor::SessAlloc, uInd=%u", i);
  return i;
}

void CMVMonitor::SessFree(uint32_t index) {
  MonitorLogOut(0, "CMVMonitor::SessFree, uInd=%u", index);
  MonitorSession& s = (*m_sess)[index];
  IMVNode* node = m_node.Node();
  if (node != nullptr && s.dataObj != 0) node->DeleteObject(s.dataObj);
  // Copied before the reset, because the release has to come last: PeerRelease scans the table and
  // would keep the peer while this slot still names it.
  const uint32_t peer = s.peerObj;
  const uint16_t check = s.check;
  s = MonitorSession{};
  s.check = check;
  mvCheckWordRenew(&s.check);
  m_sessFree.push_back(static_cast<uint16_t>(index));
  PeerRelease(peer);
}

// Deletes a peer object that no session and no pending close still uses.
void CMVMonitor::PeerRelease(uint32_t peer) {
  IMVNode* node = m_node.Node();
  if (node == nullptr || peer == 0 || !m_sess) return;
  for (const MonitorSession& s : *m_sess) {
    // Two slots can share one peer object, such as an ended session and its successor of the same
    // name.
    if (s.state != MONITOR_SESS_FREE && s.peerObj == peer) return;
  }
  for (const MonitorClosing& c : m_closing) {
    if (c.peerObj == peer) return;
  }
  node->DeleteObject(peer);
}

void CMVMonitor::ClosingTimer() {
  std::vector<uint32_t> expired;
  for (auto it = m_closing.begin(); it != m_closing.end();) {
    // The count goes up before the test, so with a wait of 3 an entry leaves on the third pass.
    // The peers are released after the loop, once no expired entry is left to hold them.
    if (++it->seconds >= m_env.timing.closeWaitSeconds) {
      expired.push_back(it->peerObj);
      it = m_closing.erase(it);
    } else {
      ++it;
    }
  }
  for (uint32_t peer : expired) PeerRelease(peer);
}

// Drops the handles without deleting the objects. The slots, names and ids stay, so SessCheckPeer
// can find or add each peer again by name and SessCheckStatus can send a new open.
void CMVMonitor::SessForgetNode() {
  m_closing.clear();
  if (!m_sess) return;
  for (MonitorSession& s : *m_sess) {
    if (s.state == MONITOR_SESS_FREE) continue;
    s.dataObj = 0;
    s.peerObj = 0;
    s.flags = 0;
  }
}

// Checks the session's peer object and repairs a lost handle. On code 5 or 6 it looks for the
// object by name, adds it if there is none, and checks again with the handle the session then
// holds. Other codes go back to the caller unchanged.
uint32_t CMVMonitor::SessCheckPeer(uint32_t index) {
  MonitorSession& s = (*m_sess)[index];
  uint32_t code = m_node.PeerCheck(s.peerObj, true);
  if (code != kNoObject && code != kNotChecked) return code;
  IMVNode* node = m_node.Node();
  if (node == nullptr) return code;
  uint32_t h = node->FindObject(s.peerName.c_str());
  if (h != 0 && h != s.peerObj) {
    MonitorLogOut(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, uPeerOld=%u, uPeerNew=%u", code,
                  s.peerName.c_str(), s.peerObj, h);
  } else if (h == 0) {
    MonitorLogOut(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, Peer object not exist, create it now.", code,
                  s.peerName.c_str());
    h = m_node.PeerAdd(s.peerName.c_str());
  }
  if (h != 0 && h != s.peerObj) {
    s.peerObj = h;
    // The data object must follow to the new peer, or it would stay grouped under the old handle.
    if (s.dataObj != 0) node->SetObjectGroup(s.dataObj, h);
  }
  return m_node.PeerCheck(s.peerObj, true);
}

// Moves a session one step towards being synced. If the peer check passes, a synced session needs
// nothing, an existing data object is synced, and without one an open request is sent. True means
// that the step was started, not that the session is connected.
bool CMVMonitor::SessCheckStatus(uint32_t index) {
  MonitorSession& s = (*m_sess)[index];
  const uint32_t code = SessCheckPeer(index);
  if (code != 0) {
    MonitorLogOut(0, "Monitor::SessCheckStatus, Peer=%s, uErr=%u", s.peerName.c_str(), code);
    return false;
  }
  IMVNode* node = m_node.Node();
  if (s.dataObj != 0 && node != nullptr && m_node.ObjectClass(s.dataObj) == MV_CLASS_DATA) {
    if ((s.flags & MONITOR_SESS_SYNCED) != 0) return true;
    node->SyncObject(s.dataObj, s.peerObj, 1);
    MonitorLogOut(0, "Monitor::SessCheckStatus, Force Sync. Peer=%s", s.peerName.c_str());
    return true;
  }
  return SessSendOpen(index) == 0;
}

uint32_t CMVMonitor::SessSendOpen(uint32_t index) {
  MonitorSession& s = (*m_sess)[index];
  MonitorLogOut(0, "Monitor::SessSendOpen, Peer=%s", s.peerName.c_str());
  if (s.peerObj == 0) return kNotChecked;
  // The session id travels twice: in the text, for the peer to build the data name from, and as
  // the call parameter, which ties the reply to this session.
  const uint32_t code = m_node.PeerCall(s.peerObj, Request("SessOpen", SessId(index)), SessId(index));
  if (code != 0) MonitorLogOut(0, "MonitorNode: PeerRequest: iErr=%d", static_cast<int32_t>(code));
  return code;
}

uint32_t CMVMonitor::SessSendClose(uint32_t index) {
  MonitorSession& s = (*m_sess)[index];
  MonitorLogOut(0, "Monitor::SessSendClose, Peer=%s", s.peerName.c_str());
  if (s.peerObj == 0) return kNotChecked;
  const uint32_t code = m_node.PeerCall(s.peerObj, Request("SessClose", SessId(index)), SessId(index));
  if (code != 0) MonitorLogOut(0, "MonitorNode: PeerRequest: iErr=%d", static_cast<int32_t>(code));
  return code;
}

bool CMVMonitor::SessEventPost(uint32_t index, uint32_t event) {
  MonitorLogOut(0, "Monitor::SessEventPost, uInd=%u, uEvent=%u", index, event);
  if (index >= MONITOR_SESSIONS) return EventPost(MONITOR_EVENT_SESSION, 0, event, MONITOR_PRIO_ANY);
  if ((*m_sess)[index].state == MONITOR_SESS_FREE) return false;
  return EventPost(MONITOR_EVENT_SESSION, SessId(index), event, MONITOR_PRIO_ANY);
}

// Takes the data object from a session and tells the user why. The event goes first, so if it
// cannot be posted the session is left as it was. The slot, its state and its id remain valid
// until Close frees them.
bool CMVMonitor::SessDrop(uint32_t index, uint32_t event) {
  MonitorSession& s = (*m_sess)[index];
  if (s.state == MONITOR_SESS_FREE || !SessEventPost(index, event)) return false;
  IMVNode* node = m_node.Node();
  if (node != nullptr && s.dataObj != 0) node->DeleteObject(s.dataObj);
  s.dataObj = 0;
  s.dataName.clear();
  s.idle = 0;
  s.flags = 0;
  return true;
}

bool CMVMonitor::SessClose(uint32_t index) {
  MonitorLogOut(0, "Monitor::SessClose, uInd=%u", index);
  return SessDrop(index, MV_EVENT_CLOSE);
}

void CMVMonitor::SessOffline(uint32_t index) {
  MonitorLogOut(0, "Monitor::SessOffline, uInd=%u", index);
  SessDrop(index, MV_EVENT_OFFLINE);
}

// Binds the session to the data object of this name, and returns 1 or 0 rather than the handle. A
// name that another used slot holds is refused, since SessFindByData expects one session per
// object.
uint32_t CMVMonitor::DataAdd(uint32_t index, const std::string& name) {
  IMVNode* node = m_node.Node();
  MonitorSession& s = (*m_sess)[index];
  const uint32_t holder = [&] {
    for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
      if (i != index && (*m_sess)[i].state != MONITOR_SESS_FREE && (*m_sess)[i].dataName == name) return i;
    }
    return MONITOR_NO_INDEX;
  }();
  if (node == nullptr || holder != MONITOR_NO_INDEX) {
    MonitorLogOut(0, "MonitorNode: DataAdd failed");
    return 0;
  }
  uint32_t h = node->FindObject(name.c_str());
  // A repeated open names the object the session already runs on or is
  // syncing: syncing it again would stall the session's data.
  if (h != 0 && h == s.dataObj && (s.flags & (MONITOR_SESS_ADDED | MONITOR_SESS_SYNCED)) != 0) return 1;
  if (h != 0) {
    // An object that already exists is synced with the peer; adding is for a name the node does
    // not know.
    node->SyncObject(h, s.peerObj, 1);
  } else {
    h = node->AddObject(name.c_str(), MV_CLASS_DATA, s.peerObj, 0x10002);
    if (h == 0) {
      MonitorLogOut(0, "MonitorNode: DataAdd failed");
      return 0;
    }
  }
  // The old object goes after the new one is in hand, so a failed add leaves the session's current
  // data object in place.
  if (s.dataObj != 0 && s.dataObj != h) node->DeleteObject(s.dataObj);
  s.dataName = name;
  s.dataObj = h;
  s.flags |= MONITOR_SESS_ADDED;
  s.idle = 0;
  return 1;
}

uint32_t CMVMonitor::CallRequest(uint32_t method, const std::string& text, uint32_t param) {
  const std::string line = std::to_string(method) + ":" + text;
  // The limit covers the whole line with its prefix: method 16 puts "16:" in front and so takes
  // three characters from the text. A line that is too long is not sent and gives 2.
  if (line.size() > MONITOR_TEXT_MAX) {
    MonitorLogOut(0, "Monitor: CallRequest, falied uCallMeth=%u, Param=%s", method, text.c_str());
    return 2;
  }
  return m_node.ServerCall(method, line, param);
}

// Starts a session or returns the one already open to this camera. Success means that a slot
// exists, not that the camera was reached: a failed first check is not reported here, and
// SessSendActive tries again. The connection itself is announced by MV_EVENT_CONNECT. The camera
// id must not be null, as it is appended to a string.
int32_t CMVMonitor::Open(const char* cameraId, uint32_t* sessId) {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (!m_running.load()) return MV_ERROR_INIT;
  MonitorLogOut(0, "CMVMonitor::Open, lpszCameraID=%s, uStamp=%u", cameraId, brisca::GetTickCount());
  const std::string peer = std::string("_CMR_") + cameraId;
  uint32_t i = SessFindByName(peer);
  if (i == MONITOR_NO_INDEX) i = SessAlloc(peer);
  if (i == MONITOR_NO_INDEX) return MV_ERROR_NOSESSION;
  (*m_sess)[i].idle = 0;
  SessCheckStatus(i);
  *sessId = SessId(i);
  return 0;
}

void CMVMonitor::Close(uint32_t sessId) {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (!m_running.load()) return;
  MonitorLogOut(0, "CMVMonitor::Close, uSessID=%u, uStamp=%u", sessId, brisca::GetTickCount());
  MonitorSession* s = SessOf(sessId);
  if (s == nullptr) return;
  const uint32_t i = mvHandleIndex(sessId);
  // If the session's info was not yet reported, the last text received goes to the server now,
  // because SessFree wipes it.
  if (!s->infoReported) CallRequest(16, s->lastInfo, 0);
  // The peer object stays until the close request is answered or times out,
  // so that the request still goes out.
  if (SessSendClose(i) == 0) m_closing.push_back(MonitorClosing{s->peerObj, sessId, 0});
  // This resets the slot that s points to, so s must not be used afterwards. The entry just put in
  // m_closing is what stops the PeerRelease inside from deleting the peer.
  SessFree(i);
}

// Runs the client's session timers. Idle counts passes: a synced session uses it to space its
// "Active" notifies, and an unsynced one to time its retries and its drop.
void CMVMonitor::SessSendActive() {
  OwnInfoAsk();
  for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
    MonitorSession& s = (*m_sess)[i];
    if (s.state == MONITOR_SESS_FREE) continue;
    ++s.idle;
    if ((s.flags & MONITOR_SESS_SYNCED) != 0) {
      if (s.idle < kActiveEvery) continue;
      s.idle = 0;
      // With the flags cleared, the next pass treats the session as unsynced and starts to recover
      // it.
      if (SessCheckPeer(i) != 0) s.flags = 0;
      MonitorLogOut(0, "Monitor::SessSendActive, Peer=%s", s.peerName.c_str());
      if (s.peerObj != 0) m_node.PeerNotify(s.peerObj, "Active", "");
      continue;
    }
    if (s.idle > m_dropTimeout) {
      MonitorLogOut(0, "Monitor: TimerClient, Drop session, strPeer=%s", s.peerName.c_str());
      SessClose(i);
      continue;
    }
    // Retries run on every second pass, at idle 2, 4 and so on, which leaves a request some time
    // to be answered.
    if (s.idle % 2 == 0) {
      SessCheckStatus(i);
      if (m_loggedIn.load() && !s.infoReported && s.peerObj != 0) m_node.PeerGetInfo(s.peerObj);
    }
  }
}

void CMVMonitor::SessFreeEndedBeyond(const std::string& peer, uint32_t keep) {
  for (;;) {
    uint32_t held = 0, oldest = MONITOR_NO_INDEX;
    for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
      const MonitorSession& s = (*m_sess)[i];
      if (s.state == MONITOR_SESS_FREE || s.peerName != peer) continue;
      ++held;
      if (s.ended && (oldest == MONITOR_NO_INDEX || s.idle > (*m_sess)[oldest].idle)) oldest = i;
    }
    if (held <= keep || oldest == MONITOR_NO_INDEX) return;
    MonitorLogOut(0, "Monitor: Free ended session, strPeer=%s", peer.c_str());
    SessFree(oldest);
  }
}

void CMVMonitor::TimerCamera() {
  OwnInfoAsk();
  for (uint32_t i = 0; i < MONITOR_SESSIONS; ++i) {
    MonitorSession& s = (*m_sess)[i];
    if (s.state == MONITOR_SESS_FREE) continue;
    if (++s.idle <= kCameraDrop) continue;
    if (s.ended) {
      // Closed by the peer and never freed by the user: the slot comes back.
      MonitorLogOut(0, "Monitor: TimerCamera, Free ended session, strPeer=%s", s.peerName.c_str());
      SessFree(i);
      continue;
    }
    MonitorLogOut(0, "Monitor: TimerCamera, Drop session, strPeer=%s", s.peerName.c_str());
    SessClose(i);
  }
}
