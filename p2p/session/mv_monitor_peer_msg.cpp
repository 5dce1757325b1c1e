// The message handlers of a monitor instance for what peers and the server
// send: notifies, sync actions, session open and close requests and their
// replies, peer info, and the data objects' sync and readiness.
#include "p2p/session/mv_monitor_instance.h"
#include "p2p/session/mv_monitor_log.h"
#include "p2p/session/mv_monitor_text.h"
#include "p2p/transport/mv_handle.h"
#include "platform/tick.h"

namespace {
constexpr uint32_t kReplyAccepted = 0;
constexpr uint32_t kReplyUnknown = 1;
constexpr uint32_t kReplyMalformed = 2;
constexpr uint32_t kReplyNotLogged = 10;
constexpr uint32_t kReplyFull = 19;
// Slots one peer may hold at once, those it ended included.
constexpr uint32_t kPeerSlots = 4;
// MsgPeerReply answers this code with a forced check of the peer object; other errors are just
// logged.
constexpr uint32_t kErrTimeout = 12;
constexpr uint32_t kThroughOffline = 65535;
// How many incomplete own-info reports are taken before the last one counts as final. One counter
// serves both cases: the 21st report ends the wait if its through value is 0, the 4th if it is 7.
// Three reports of 0 followed by one of 7 therefore also end it.
constexpr uint32_t kOwnInfoZeroTries = 21;
constexpr uint32_t kOwnInfoSevenTries = 4;
}  // namespace

void CMVMonitor::MsgServerNotify(const std::string& text) {
  if (!m_loggedIn.load()) return;
  MonitorLogOut(0, "Monitor: MsgServerNotify, Msg=%s", text.c_str());
  std::string command, items;
  if (MonitorSplitCommand(text, &command, &items) && command == "Restart") Restart(1);
}

// An "Active" notify restarts the idle count that TimerCamera checks, so a client that keeps
// sending it holds its session open. The lookup skips sessions marked ended, so a late notify
// cannot revive one.
void CMVMonitor::MsgPeerNotify(uint32_t peer, const std::string& text) {
  if (!m_loggedIn.load()) return;
  std::string command, items;
  if (!MonitorSplitCommand(text, &command, &items) || command != "Active") return;
  const uint32_t i = SessFindByPeer(peer);
  if (i != MONITOR_NO_INDEX) (*m_sess)[i].idle = 0;
}

void CMVMonitor::MsgPeerSync(uint32_t peer, uint32_t action, uint32_t flag) {
  MonitorLogOut(0, "CMVMonitor::MsgPeerSync, uPeer=%u, uAction=%u, uFlag=%u", peer, action, flag);
  if (!m_loggedIn.load()) return;
  // The lookup goes by object name, so the session is found even when the peer handle it stores is
  // no longer the current one.
  const uint32_t i = SessFindByName(m_node.ObjectName(peer));
  if (i == MONITOR_NO_INDEX) return;
  (*m_sess)[i].flags = 0;
  (*m_sess)[i].idle = 0;
  // The flags had to be cleared first: with the synced flag still set, SessCheckStatus would
  // return at once and not sync the data object again. With action 0 the session just stays
  // unsynced here.
  if (action != 0) SessCheckStatus(i);
}

// Every path answers the request exactly once. Session requests are served in camera mode alone;
// in another mode even a well-formed one gets the malformed code.
void CMVMonitor::MsgPeerRequest(uint32_t sender, uint32_t reply, const std::string& text) {
  MonitorLogOut(0, "Monitor: MsgPeerRequest, data=%s", text.c_str());
  if (!m_loggedIn.load()) {
    m_node.PeerReply(reply, kReplyNotLogged, "SessOpen?");
    return;
  }
  std::string command, items;
  const bool camera = m_mode.load() == MV_MODE_CAMERA;
  if (!MonitorSplitCommand(text, &command, &items) || !camera) {
    m_node.PeerReply(reply, kReplyMalformed, "SessOpen?");
    return;
  }
  if (command == "SessOpen") {
    // MsgSessOpen fills in the answer on success alone, so a refused request goes back with this
    // bare command.
    std::string answer = "SessOpen?";
    const uint32_t code = MsgSessOpen(sender, items, &answer);
    m_node.PeerReply(reply, code, answer);
  } else if (command == "SessClose") {
    m_node.PeerReply(reply, MsgSessClose(sender), "SessClose?");
  } else {
    m_node.PeerReply(reply, kReplyMalformed, "SessOpen?");
  }
}

uint32_t CMVMonitor::MsgSessOpen(uint32_t sender, const std::string& items, std::string* answer) {
  std::string value;
  uint32_t clientSess = 0;
  if (!MonitorParamGetValue(items, "Sess", &value) || !MonitorParseU32(value, &clientSess) || clientSess == 0) {
    return kReplyMalformed;
  }
  const std::string name = m_node.ObjectName(sender);
  if (name.empty()) return kReplyUnknown;
  uint32_t i = SessFindByName(name);
  if (i == MONITOR_NO_INDEX) {
    // Slots a peer ended and the user never freed: one peer keeps only a few.
    SessFreeEndedBeyond(name, kPeerSlots - 1);
    i = SessAlloc(name);
    if (i == MONITOR_NO_INDEX) return kReplyFull;
    m_node.PeerGetInfo(sender);
  } else if ((*m_sess)[i].peerObj != sender) {
    (*m_sess)[i].peerObj = sender;
  }
  const std::string data = MonitorDataName(clientSess, SessId(i));
  if (DataAdd(i, data) == 0) return kReplyUnknown;
  *answer = "SessOpen?Data=" + data;
  return kReplyAccepted;
}

// The session's data object goes now, but the slot stays taken until the user calls Close. A
// repeated close finds no session, since the ended mark hides the slot from SessFindByName, and is
// still answered with 0.
uint32_t CMVMonitor::MsgSessClose(uint32_t sender) {
  const std::string name = m_node.ObjectName(sender);
  if (name.empty()) return kReplyUnknown;
  const uint32_t i = SessFindByName(name);
  // The user frees the slot on the close event; an open that comes before
  // that must not reuse it.
  if (i != MONITOR_NO_INDEX && SessClose(i)) (*m_sess)[i].ended = true;
  return kReplyAccepted;
}

void CMVMonitor::MsgPeerReply(uint32_t error, uint32_t sessId, uint32_t peer, const std::string& text) {
  MonitorLogOut(0, "Monitor: MsgPeerReply, data=%s", text.c_str());
  if (!m_loggedIn.load()) return;
  std::string command, items;
  const bool parsed = MonitorSplitCommand(text, &command, &items);
  // The answer to a close: the peer object that waited for it may go.
  for (auto it = m_closing.begin(); it != m_closing.end(); ++it) {
    // Both the session id and the peer must match. An error ends the wait whatever its text says,
    // while a successful reply must name SessClose, so a late SessOpen answer does not release the
    // peer early.
    if (it->sessId == sessId && it->peerObj == peer && (error != 0 || command == "SessClose")) {
      // Erase before the release, because PeerRelease keeps any peer that m_closing still lists.
      // The iterator is invalid from here on, hence the return.
      m_closing.erase(it);
      PeerRelease(peer);
      return;
    }
  }
  if (error != 0) {
    if (error == kErrTimeout) m_node.PeerCheck(peer, true);
    MonitorLogOut(0, "Monitor: MsgPeerReply, uErr=%u", error);
    return;
  }
  if (parsed && command == "SessOpen") MsgSessOpenReply(sessId, peer, items);
}

void CMVMonitor::MsgSessOpenReply(uint32_t sessId, uint32_t peer, const std::string& items) {
  if (m_mode.load() != MV_MODE_CLIENT) return;
  // The check word in the id rejects a reply that arrives after the slot was freed or given to
  // another session.
  MonitorSession* s = SessOf(sessId);
  if (s == nullptr) return;
  const uint32_t i = mvHandleIndex(sessId);
  if (peer != s->peerObj) {
    MonitorLogOut(0, "Monitor: MsgSessOpenReply, not the session's peer. uPeer=%u", peer);
    return;
  }
  // Only a name of this session's own id: a peer cannot bind the session to a
  // data object of another session.
  std::string data;
  uint32_t client = 0, camera = 0;
  // The name is rebuilt from the two parsed ids and compared, so a text that parses but is written
  // differently is refused. DataAdd stands last in the chain so that no object is created for a
  // name that failed an earlier test. Any failure closes the session.
  if (!MonitorParamGetValue(items, "Data", &data) || !MonitorParseDataName(data, &client, &camera) ||
      client != sessId || data != MonitorDataName(client, camera) || DataAdd(i, data) == 0) {
    SessClose(i);
  }
}

void CMVMonitor::MsgPeerGetInfo(uint32_t object, const std::string& text) {
  MonitorLogOut(0, "Monitor: MsgPeerGetInfo, uPeer=%u, data=%s", object, text.c_str());
  if (!m_loggedIn.load()) return;
  const std::string name = m_node.ObjectName(object);
  const uint32_t i = SessFindByName(name);
  MonitorPeerInfo info;
  if (!MonitorReadPeerInfo(text, &info)) return;
  // Info about an object without a session matters when it is the server peer: it then describes
  // this instance's own connection.
  if (i == MONITOR_NO_INDEX) {
    if (name != MONITOR_SERVER_OBJECT) return;
    m_ownThrough = info.through;
    m_ownAddrLcl = info.addrLcl;
    m_ownTunnelLcl = info.tunnelLcl;
    bool complete = info.through != 0 && info.through != 7;
    if (!complete) {
      ++m_ownInfoTries;
      complete = (info.through == 0 && m_ownInfoTries >= kOwnInfoZeroTries) ||
                 (info.through == 7 && m_ownInfoTries >= kOwnInfoSevenTries);
    }
    // The reported flag is set after the server call was accepted, so a refused call is tried
    // again with the next info. Once it is set, neither the call nor the event is repeated.
    if (complete && !m_ownInfoReported && CallRequest(16, text, 0) == 0) {
      m_ownInfoReported = true;
      // Without a valid index, SessEventPost posts the event under session id 0, which stands for
      // the instance itself.
      SessEventPost(MONITOR_NO_INDEX, MV_EVENT_INFO);
    }
    return;
  }
  MonitorSession& s = (*m_sess)[i];
  // An unchanged text ends here, so repeated polling does not repeat the work below.
  if (text == s.lastInfo) return;
  s.lastInfo = text;
  s.through = info.through;
  s.addrRmt = info.addrRmt;
  s.addrPriv = info.privateRmt;
  // A session's info is complete once both tunnel addresses are known, or when the peer is offline
  // and no more will come from this report.
  const bool complete = info.through == kThroughOffline ||
                        (info.tunnelRmt != MONITOR_NO_ADDR && info.tunnelLcl != MONITOR_NO_ADDR);
  if (complete && !s.infoReported && CallRequest(16, text, 0) == 0) {
    s.infoReported = true;
    SessEventPost(i, MV_EVENT_INFO);
  }
  // This comes after the info event, so that MV_EVENT_INFO is posted before MV_EVENT_OFFLINE.
  if (info.through == kThroughOffline) SessOffline(i);
}

// A nonzero action means the data object is in sync, 0 that sync was lost. The connect event is
// posted on the step from opening to connected, so a later sync of the same session restores its
// flags without a second event.
void CMVMonitor::MsgDataSync(uint32_t data, uint32_t action) {
  if (!m_loggedIn.load()) return;
  const uint32_t i = SessFindByData(data);
  if (i == MONITOR_NO_INDEX) {
    MonitorLogOut(0, "Monitor::MsgDataSync, Data object not exist. uDataObj=%u", data);
    return;
  }
  MonitorSession& s = (*m_sess)[i];
  if (action != 0) {
    if (s.state == MONITOR_SESS_OPENING) {
      s.state = MONITOR_SESS_CONNECTED;
      EventPost(MONITOR_EVENT_SESSION, SessId(i), MV_EVENT_CONNECT, MONITOR_PRIO_ANY);
      m_node.PeerGetInfo(s.peerObj);
      MonitorLogOut(0, "Monitor::MsgDataSync, Connected. DataObj=%s, uStamp=%u", s.dataName.c_str(),
                    brisca::GetTickCount());
    }
    if (s.state == MONITOR_SESS_CONNECTED) {
      // The added flag marks an object that still waits for its first sync. While it is set, a
      // report with action 0 does not close the session; clearing it makes the next loss count as
      // a disconnect.
      s.flags &= ~MONITOR_SESS_ADDED;
      s.flags |= MONITOR_SESS_SYNCED | MONITOR_SESS_WRITABLE_ALL;
    }
  } else if (s.state == MONITOR_SESS_CONNECTED && (s.flags & MONITOR_SESS_ADDED) == 0) {
    MonitorLogOut(0, "Monitor::MsgDataSync, Disconnected. DataObj=%s, uStamp=%u", s.dataName.c_str(),
                  brisca::GetTickCount());
    SessClose(i);
  }
  s.idle = 0;
}

void CMVMonitor::MsgDataEvent(uint32_t data, uint32_t method, uint32_t prio) {
  if (!m_loggedIn.load()) return;
  const uint32_t i = SessFindByData(data);
  if (i == MONITOR_NO_INDEX) {
    MonitorLogOut(0, "Monitor::MsgDataEvent, Data object not exist. uDataObj=%u", data);
    return;
  }
  // This also bounds the shift below to 0 to 3, so that a priority cannot set a bit outside its
  // flag group.
  if (prio >= MONITOR_PRIOS) return;
  MonitorSession& s = (*m_sess)[i];
  const bool write = method == MV_METH_DATA_WRITE;
  MonitorLogOut(1,
                write ? "Monitor::MsgDataEvent, write event. Peer=%s, uPrio=%u, uStamp=%u"
                      : "Monitor::MsgDataEvent, read event. Peer=%s, uPrio=%u, uStamp=%u",
                s.peerName.c_str(), prio, brisca::GetTickCount());
  if (s.state != MONITOR_SESS_CONNECTED || (s.flags & MONITOR_SESS_SYNCED) == 0) {
    MonitorLogOut(0, write ? "Monitor::MsgDataEvent, write event. no sync" : "Monitor::MsgDataEvent, read event. no sync");
    return;
  }
  // Each group has one bit per priority: priority 2 sets the group's base bit shifted left by two.
  // Any method other than a data write counts as a read event.
  s.flags |= (write ? MONITOR_SESS_WRITABLE : MONITOR_SESS_READABLE) << prio;
  EventPost(MONITOR_EVENT_SESSION, SessId(i), write ? MV_EVENT_WRITE : MV_EVENT_READ, prio);
}
