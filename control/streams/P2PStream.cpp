/*
 * Runs one device stream over a P2P session on a worker thread: it starts the engine, opens a
 * session, logs in, asks for the stream and writes the received frames into the entry's output
 * rings. Three nested loops carry this: engine start, session after session, and one pass per
 * engine event. m_nLinkState holds the progress: LinkStep sends the request that fits the state,
 * and HandleMessage moves the state on when the reply arrives. A step that ends the session
 * returns Leave::kSession, and the session loop then opens the next one. Other threads reach the
 * worker through queues, which it empties between events.
 */
#include "control/streams/P2PStream.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "control/BriscaCtrl.h"
#include "control/BriscaEntry.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/streams/AudioThread.h"
#include "control/streams/CaptureAudio.h"
#include "control/streams/ControlMessages.h"
#include "control/streams/P2PUrl.h"
#include "control/streams/VendorLinkReader.h"
#include "control/streams/VendorMessageBuilder.h"
#include "control/streams/VendorMessageParser.h"
#include "control/streams/VendorProtocol.h"
#include "control/streams/VendorStreamStart.h"
#include "control/streams/xmlutil.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/P2PServerAccount.h"
#include "control/util/VendorNumber.h"
#include "control/util/debug_util.h"
#include "platform/text.h"
#include "platform/tick.h"

namespace {

// Fixed texts of the P2P status events, as GB2312 bytes.
constexpr char kGbServerLogin[] = "\xb5\xc7\xc2\xbc" "P2P" "\xb7\xfe\xce\xf1\xc6\xf7\xb3\xc9\xb9\xa6!";
constexpr char kGbServerLost[] = "P2P" "\xb7\xfe\xce\xf1\xc6\xf7\xb5\xf4\xcf\xdf!";
constexpr char kGbConnected[] = "\xc1\xac\xbd\xd3\xc9\xe8\xb1\xb8\xb3\xc9\xb9\xa6!";
constexpr char kGbOffline[] = "\xb6\xd4\xb7\xbd\xc9\xe8\xb1\xb8\xb2\xbb\xd4\xda\xcf\xdf!";

constexpr uint32_t kAnyPriority = 4;
constexpr int kMaxReadsPerPass = 64;      // messages taken per read event before the pass goes on
constexpr size_t kNvrStatusDefaultLength = 112;
// For an entry that only logs in, three offline events in a row stay unreported and the fourth is
// posted.
constexpr int32_t kOnlyLoginReportEvery = 4;

const char* MvErrorName(int32_t code) {
  switch (code) {
    case MV_ERROR_INIT: return "MV_ERROR_INIT";
    case MV_ERROR_BADPARAM: return "MV_ERROR_BADPARAM";
    case MV_ERROR_NOINSTANCE: return "MV_ERROR_NOINSTANCE";
    case MV_ERROR_SYSTEM: return "MV_ERROR_SYSTEM";
    default: return "unknown";
  }
}

// strnlen bounds the read: a field filled to its last byte has no NUL, and is then taken whole
// without reading past it.
std::string InfoText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// State of the worker's run that outlives a single session. Only the worker thread touches it, so
// it needs no lock; what must not carry over, such as the bytes in reader, is reset by the code
// that opens or closes a session.
struct CP2PStream::Local {
  CVendorLinkReader reader{kReceiveBufferSize};
  int32_t sendAuthCount = 0;
  uint32_t loginTick = 0;
  uint32_t heartbeatTick = 0;
  bool heartbeatSent = false;  // the first heartbeat goes out at once
  // After a break in the stream (a new session, a failed read or write, bytes or a frame
  // dropped) frames are dropped until a key frame: what comes first would not decode.
  bool needKey = true;
  // Counts audio and non-key video frames dropped while needKey is set; used only for the log line
  // written when the stream goes on.
  int32_t droppedForKey = 0;
  bool connectedSinceOffline = false;
  int32_t offlineCount = 0;
};

// The engine table is taken once here, so a later SetP2PMonitorApi reaches only clients made after
// it.
CP2PStream::CP2PStream(uint32_t streamId, BRISCA_ENTRY* entry, P2PTiming timing)
    : CStreamer(streamId, entry), m_timing(timing), m_api(brisca::GetP2PMonitorApi()) {
  SetName("CP2PStream");
  // The control sets the URL before it makes the client; the log name never changes after.
  if (entry) m_strLogName = entry->bstrUrl.utf8().substr(0, kLogNameMax);
}

// The worker deletes the talk threads itself at its normal end, but its early returns with -1 skip
// that, so the call is made again here.
CP2PStream::~CP2PStream() {
  Kill(-1);  // the worker uses everything below
  DeleteTalkThreads();
  std::lock_guard<std::mutex> lock(m_auxLock);
  m_auxQueue.clear();
}

int32_t CP2PStream::Thread() { return P2PMainThread(); }

// Gives -1 without an entry or with a URL that SplitP2PUrl refuses; in both cases the engine was
// not started and no logout event is posted. Otherwise it runs until the thread is told to stop,
// posts the logout event, tears down and gives 0.
int32_t CP2PStream::P2PMainThread() {
  SetStarted();
  if (!m_pEntry) return -1;
  std::string url;
  if (CBriscaCtrl* owner = GetOwner()) {
    // Only the copy is made under the owner's lock; parsing and the whole session work use the
    // local text, so the lock is not held while the thread waits.
    std::lock_guard<std::recursive_mutex> lock(owner->EntryUrlLock());
    url = m_pEntry->bstrUrl.utf8();
  } else {
    url = m_pEntry->bstrUrl.utf8();
  }
  P2PUrlParts parts;
  if (!SplitP2PUrl(url, &parts)) return -1;
  m_strDevId = parts.devId;
  m_strServer = parts.server;
  m_strServerList = parts.serverList;
  SetUrl(url.c_str());
  SetUserPass(m_pEntry->bstrUser.utf8().c_str(), m_pEntry->bstrPassword.utf8().c_str());
  m_nVideoStream = parts.mpeg4cif ? 1 : 0;

  const bool engine = StartEngine();
  if (engine) {
    m_nLinkState = kLinkIdle;
    BSC_LOG(this, "%s P2PMainThread enter main loop ...\n", Label());
    auto local = std::make_unique<Local>();
    SessionLoop(*local);
  }

  char text[512];
  std::snprintf(text, sizeof text, "logout device %s", Label());
  PostStatusMsg(NET_EVENT_P2P_LOGOUT, text);
  if (engine) {
    // The teardown runs from the inside out: the stop request needs the open session, closing
    // needs the engine instance, and cleanup ends that instance. In the idle state there is no
    // stream to stop, so nothing is sent.
    if (m_nLinkState.load() != kLinkIdle) SendStreamStop();
    m_nLinkState = kLinkIdle;
    if (m_SessID) m_api.close(m_InstId, m_SessID);
    m_SessID = 0;
    m_nP2PLinkFlag = kP2PNoSession;
    m_api.cleanup(m_InstId);
  }
  DeleteTalkThreads();
  BSC_LOG(this,
          "[%s]:-----------------------------------------------P2P MainThread "
          "end------------------------------------------\n",
          Label());
  return 0;
}

// Tries until the engine starts, and gives false only when the thread has to stop. The wait grows
// by one step per failure: after the third it is 3 * initRetryStepMs.
bool CP2PStream::StartEngine() {
  MV_INIT_PARAM param{};
  param.uBufSize[1] = 2048;
  param.uSessDrop = 30;
  int32_t failures = 0;
  while (IsRunning()) {
    // Read again for each attempt, so an account set while the retries run is used by the next
    // one.
    const brisca::P2PServerAccount account = brisca::GetP2PServerAccount();
    uint32_t inst = 0;
    const int32_t rc = m_api.initialize(&inst, MV_MODE_CLIENT, account.user.c_str(), account.password.c_str(),
                                        m_strServer.c_str(), m_strServerList.c_str(), &param, &CP2PStream::LogOutput);
    if (rc == 0) {
      m_InstId = inst;
      return true;
    }
    const char* info = MvErrorName(rc);
    BSC_LOG(this, "%s Init meshvane module failed,svr=%s,szSvrList=%s,info=%s", Label(), m_strServer.c_str(),
            m_strServerList.c_str(), info);
    BSC_LOG(this,
            "Error Code=%d,bufsize=%d,bufsize=%d,bufsize=%d,bufsize=%d,uparam=%d,stimeout=%d,trytimeout=%d,info=%s",
            rc, param.uBufSize[0], param.uBufSize[1], param.uBufSize[2], param.uBufSize[3], param.uParam,
            param.uSessDrop, param.uTryTimeout, info);
    ++failures;
    WaitExit(failures * m_timing.initRetryStepMs, m_timing.waitStepMs);
  }
  return false;
}

// Opens a session and stays in EventLoop until that session is over, then opens the next. Failed
// opens wait longer each time, as in StartEngine, and a successful one sets the count back to 0.
void CP2PStream::SessionLoop(Local& local) {
  int32_t failures = 0;
  while (IsRunning()) {
    uint32_t sess = 0;
    const int32_t rc = m_api.open(m_InstId, m_strDevId.c_str(), &sess);
    if (rc != 0) {
      BSC_LOG(this, "%s mvOpen failed. InstId=%d, DevId=%s", Label(), static_cast<int>(m_InstId), m_strDevId.c_str());
      ++failures;
      WaitExit(failures * m_timing.openRetryStepMs, m_timing.waitStepMs);
      continue;
    }
    failures = 0;
    m_SessID = sess;
    // Bytes of a cut packet from the last session would be joined to the first bytes of this one,
    // and the packet borders would be lost.
    local.reader.Reset();
    local.needKey = true;
    // What the host has not read of the session before (a ring holds back its last frame until
    // a second one comes) would reach it ahead of this session's first key frame.
    for (COutputRingBuffer* ring : {m_pEntry->pVideoOutputRingBuffer.get(), m_pEntry->pAudioOutputRingBuffer.get()})
      if (ring) ring->DropQueued();
    m_bHalfWritten = false;
    EventLoop(local);
  }
}

// One pass waits for an engine event, reacts to it, lets LinkStep send what is due, and reads when
// data was announced. It returns when the session is over or the thread has to stop; a return
// leads to a new mvOpen while the thread runs.
void CP2PStream::EventLoop(Local& local) {
  while (IsRunning()) {
    uint32_t sess = 0, event = 0, prio = kAnyPriority;
    const int32_t rc = m_api.event(m_InstId, &sess, &event, &prio, m_timing.eventWaitMs);
    if (rc != 0) {
      // A timeout is the normal quiet case. The pass goes on with event 0, because login retries,
      // heartbeats and queued packets depend on LinkStep being called even when nothing arrives.
      // Other errors add a wait, so that a call failing at once does not spin.
      event = 0;
      if (rc != MV_ERROR_TIMEOUT) {
        BSC_LOG(this, "%s: mvEvent failed, error code=%d\n", Label(), rc);
        WaitExit(static_cast<int32_t>(m_timing.eventWaitMs), m_timing.waitStepMs);
      }
    }
    // Handled before the rest of the pass, since the steps below would write to a device that
    // cannot be reached.
    if (event == MV_EVENT_OFFLINE) {
      OffLineStep(local);
      return;
    }
    ReactToEvent(local, event);
    FollowTalkRequest();
    if (LinkStep(local, sess) == Leave::kSession) return;
    // send_with_header only sets the flag, as it has no access to Local; here it becomes the wait
    // for a key frame.
    if (m_bWriteRefused) {
      m_bWriteRefused = false;
      local.needKey = true;
    }
    if (event == MV_EVENT_READ && ReceiveStep(local) == Leave::kSession) return;
    if (m_bHalfWritten) {
      // The device would read the rest of the stream out of step: start a clean session.
      BSC_LOG(this, "%s: mvWrite packet cut short, close session. SessID=%u\n", Label(), m_SessID);
      local.sendAuthCount = 0;
      m_nLinkState = kLinkIdle;
      CloseSession(local, nullptr);
      return;
    }
    // Tested last, so the close event still gets its turn of LinkStep; if that step already ended
    // the session, the pass has returned above and the session is not closed here again.
    if (event == MV_EVENT_CLOSE) {
      local.sendAuthCount = 0;
      m_nLinkState = kLinkIdle;
      CloseSession(local, "[%s]-------------P2P Close-------------------: SessID=%u\n");
      return;
    }
  }
}

// Turns engine events into status events for the host. Only MV_EVENT_CONNECT also moves the link
// state, and LinkStep, called later in the same pass, then sends the login at once.
void CP2PStream::ReactToEvent(Local& local, uint32_t event) {
  switch (event) {
    case MV_EVENT_LOGIN:
      BSC_LOG(this, "login p2p server ok!!!!!!!!!!!!!!!!");
      PostStatusMsg(NET_EVENT_P2P_SERVER_LOGIN, P2PStatusText(NET_EVENT_P2P_SERVER_LOGIN, kGbServerLogin));
      break;
    case MV_EVENT_LOGOUT:
      PostStatusMsg(NET_EVENT_P2P_SERVER_LOST, P2PStatusText(NET_EVENT_P2P_SERVER_LOST, kGbServerLost));
      break;
    case MV_EVENT_INFO: {
      MV_INFO info{};
      const int32_t rc = m_api.info(m_InstId, 0, &info);
      if (rc != 0) {
        BSC_LOG(this, "read p2p connect info return error code=%d", rc);
        break;
      }
      const std::string text = "devid=" + m_strDevId + "&p2ptype=" + std::to_string(static_cast<int32_t>(info.uType)) +
                               "&peeid=" + InfoText(info.szPeer, sizeof info.szPeer) +
                               "&addrPub=" + InfoText(info.szAddrPub, sizeof info.szAddrPub) +
                               "&addrPrive=" + InfoText(info.szAddrPriv, sizeof info.szAddrPriv);
      BSC_LOG(this, "read p2p connect info ok,inf=%s", text.c_str());
      PostStatusMsg(NET_EVENT_P2P_CONNECT_INFO, text);
      break;
    }
    case MV_EVENT_CONNECT:
      m_nP2PLinkFlag = kP2PConnected;
      m_nLinkState = kLinkConnected;
      // A restart asked for while no session ran belongs to no stream of this session: kept, it
      // would end this session at its stream start, and every later one whose setup takes longer
      // than the watchdog's silence.
      if (IsRunning()) SetStopRequest(0);
      PostStatusMsg(NET_EVENT_P2P_CONNECTED, P2PStatusText(NET_EVENT_P2P_CONNECTED, kGbConnected));
      BSC_LOG(this, "[%s]----------------------------------------------P2P Connect OK ----------------: SessID=%u\n",
              Label(), m_SessID);
      // The first connect after an offline report starts the count anew; further connects before
      // the next offline event leave it alone.
      if (!local.connectedSinceOffline) local.offlineCount = 0;
      local.connectedSinceOffline = true;
      break;
    default:
      break;
  }
}

// Does the one thing due in the current link state. The login, idle and logged-in states return
// early, so queued packets, heartbeats and talk-back audio go out only in the states that reach
// the end of the switch. kSession means the session was closed here and must not be used again.
CP2PStream::Leave CP2PStream::LinkStep(Local& local, uint32_t sessionId) {
  const uint32_t now = brisca::GetTickCount();
  std::string packet;
  switch (m_nLinkState.load()) {
    case kLinkConnected: {
      BuildVnlMessageString(packet, kVnlUserAuthMessage, kVnlCmdUserAuth, "0",
                            BuildUserAuthBody(GetUser(), GetPassword(), brisca::GetVendorNumber()).c_str());
      if (!SendPacket(packet)) {
        BSC_LOG(this, "%s: mvWrite send auth message failed.", Label());
        return Leave::kStay;
      }
      ++local.sendAuthCount;
      BSC_LOG(this, "%s: mvWrite send auth message success, send_auth_count=%d.", Label(), local.sendAuthCount);
      local.loginTick = now;
      // The reply is not awaited here: HandleMessage moves the state to kLinkLoggedIn or
      // kLinkLoginRefused when it is read in a later step.
      m_nLinkState = kLinkLoginSent;
      return Leave::kStay;
    }
    case kLinkLoginSent:
      if (local.sendAuthCount >= m_timing.loginAttempts) {
        BSC_LOG(this, "%s: login failed, auth no response, try 5 times. connect again.", Label());
        local.sendAuthCount = 0;
        m_nLinkState = kLinkIdle;
        CloseSession(local, "[%s]-------------- P2P Close-------------------: SessID=%u\n");
        return Leave::kSession;
      }
      // Going back to kLinkConnected makes the next pass send the login again. The unsigned
      // difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives 32 ms.
      if (now - local.loginTick > m_timing.loginRetryMs) m_nLinkState = kLinkConnected;
      return Leave::kStay;
    case kLinkLoggedIn: {
      m_nP2PLinkFlag = kP2PLoggedIn;
      char text[512];
      std::snprintf(text, sizeof text, "login device %s ok", Label());
      PostStatusMsg(NET_EVENT_DEVICE_LOGIN_OK, text);
      // An entry that only logs in asks for no stream. Its new state falls to the default case on
      // later passes, so the heartbeats keep going.
      if (m_pEntry->nOnlyLogin) {
        m_nLinkState = kLinkOnlyLogin;
        WaitExit(m_timing.idlePauseMs, m_timing.waitStepMs);
        return Leave::kStay;
      }
      BuildVnlMessageString(
          packet, kVnlLiveStreamMessage, kVnlCmdStreamStart, "0",
          BuildStreamStartBody(m_pEntry->nChannel, static_cast<int32_t>(GetVideoStream()), 1).c_str());
      const auto length = static_cast<int32_t>(packet.size());
      const int32_t ret = send_with_header(reinterpret_cast<const uint8_t*>(packet.data()), length);
      if (ret == length) {
        BSC_LOG(this, "%s: send CMD_STREAM_START request success!", Label());
        m_nLinkState = kLinkStartSent;
      } else {
        BSC_LOG(this, "%s: send CMD_STREAM_START request failed, error code =%d\n", Label(), ret);
      }
      return Leave::kStay;
    }
    case kLinkIdle:
      WaitExit(m_timing.idlePauseMs, m_timing.waitStepMs);
      return Leave::kStay;
    case kLinkStartSent:
    case kLinkStartRefused:
    case kLinkStreaming:
      // A restart is followed only while the thread runs; when it is stopping, P2PMainThread sends
      // the stop request and closes the session itself.
      if (GetStopRequest() != 0 && IsRunning()) {
        RestartStep(local);
        return Leave::kSession;
      }
      break;
    default:
      break;
  }
  SendQueuedOrHeartbeat(local);
  SendQueuedAudio(*this, m_sendQueue, m_lock, sessionId);
  return Leave::kStay;
}

// Sends at most one queued control packet per pass, and a heartbeat only in a pass that found the
// queue empty. An item has left the queue before it is written, so a failed write does not bring
// it back.
void CP2PStream::SendQueuedOrHeartbeat(Local& local) {
  std::string item;
  bool have = false;
  {
    // The lock covers only the removal; the write runs outside it, so threads that queue requests
    // do not wait for the link.
    std::lock_guard<std::mutex> lock(m_auxLock);
    if (!m_auxQueue.empty()) {
      item = std::move(m_auxQueue.front());
      m_auxQueue.pop_front();
      have = true;
    }
  }
  if (have) {
    const auto length = static_cast<int32_t>(item.size());
    const int32_t ret = send_with_header(reinterpret_cast<const uint8_t*>(item.data()), length);
    if (ret == length)
      BSC_LOG(this, "%s: mvWrite aux control data success, ret[%d]!=datalen[%d]\n", Label(), ret, length);
    else
      BSC_LOG(this, "%s: mvWrite aux control data failed, ret[%d]!=datalen[%d]\n", Label(), ret, length);
    return;
  }
  const uint32_t now = brisca::GetTickCount();
  if (local.heartbeatSent && now - local.heartbeatTick <= m_timing.heartbeatMs) return;
  std::string packet;
  BuildVnlMessageString(packet, kVnlHeartbeatMessage, kVnlCmdHeartbeat, "0", nullptr);
  const auto length = static_cast<int32_t>(packet.size());
  const int32_t ret = send_with_header(reinterpret_cast<const uint8_t*>(packet.data()), length);
  if (ret != length) {
    BSC_LOG(this, "%s: mvWrite heartbeat data failed, error code =%d\n", Label(), ret);
    return;
  }
  // The tick moves only after a complete write, so a failed heartbeat is due again on the next
  // pass instead of a full period later.
  local.heartbeatTick = now;
  local.heartbeatSent = true;
  BSC_LOG(this, "%s: mvWrite heartbeat data success!", Label());
}

// Reads straight into the reader's free space and handles each complete item before the next read.
// The cap of 64 reads lets a busy stream return to LinkStep, where heartbeats and queued packets
// are sent.
CP2PStream::Leave CP2PStream::ReceiveStep(Local& local) {
  for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
    const std::span<uint8_t> room = local.reader.ReceiveSpace();
    if (room.empty()) return Leave::kStay;
    uint32_t prio = 0;
    const int32_t got = m_api.read(m_InstId, m_SessID, room.data(), static_cast<uint32_t>(room.size()), &prio);
    if (got < 1) {
      // Later reads of one pass only drain what is waiting.
      if (reads == 0 || got != MV_ERROR_NODATA) BSC_LOG(this, "%s: mvRead failed, error code=%d\n", Label(), got);
      // Having no data waiting is no loss. After another error bytes may be missing, and video
      // that follows a gap cannot be decoded before the next key frame.
      if (got != MV_ERROR_NODATA) local.needKey = true;
      if (got == MV_ERROR_BUFSMALL) {
        // A message that cannot fit behind the bytes held: the stream cannot go on.
        local.sendAuthCount = 0;
        m_nLinkState = kLinkIdle;
        CloseSession(local, nullptr);
        return Leave::kSession;
      }
      return Leave::kStay;
    }
    local.reader.Commit(static_cast<size_t>(got));
    VnlLinkItem item;
    // One read can complete several items or none; a rest stays in the reader. When an item closes
    // the session the reader has been reset, so the loop must end without asking it for more.
    while (local.reader.Next(item))
      if (HandleItem(local, item) == Leave::kSession) return Leave::kSession;
  }
  return Leave::kStay;
}

// Sorts what the reader found by the damage it means: skipped bytes or a bad frame cost only the
// frames up to the next key frame, while a protocol error ends the session because the packet
// borders can no longer be relied on.
CP2PStream::Leave CP2PStream::HandleItem(Local& local, const VnlLinkItem& item) {
  switch (item.kind) {
    case VnlLinkItemKind::kSkipped:
      BSC_LOG(this, "%s: recv bad flag = %x. recv_buf_offset=%d, offset=%d", Label(), item.firstWord,
              static_cast<int>(item.pendingBefore), static_cast<int>(item.skipped));
      local.needKey = true;
      return Leave::kStay;
    case VnlLinkItemKind::kProtocolError:
      BSC_LOG(this, "%s: bad packet, body length=%d, close session!\n", Label(), item.bodyLength);
      local.sendAuthCount = 0;
      m_nLinkState = kLinkIdle;
      CloseSession(local, nullptr);
      return Leave::kSession;
    case VnlLinkItemKind::kBadFrame:
      BSC_LOG(this, "%s: bad media frame dropped, len=%d, data len=%u\n", Label(), item.bodyLength, item.dataLength);
      local.needKey = true;
      return Leave::kStay;
    case VnlLinkItemKind::kMediaFrame:
      HandleMediaFrame(local, item);
      return Leave::kStay;
    case VnlLinkItemKind::kMessage:
      HandleMessage(item);
      return Leave::kStay;
  }
  return Leave::kStay;
}

// Passes one frame to the ring of its kind. A frameKind of 0 is a non-key video frame, the audio
// kind is audio, and any other value counts as a key frame. The tick is stamped even without a
// ring, so a missing ring does not look like a silent device.
void CP2PStream::HandleMediaFrame(Local& local, const VnlLinkItem& item) {
  BRISCA_ENTRY* e = m_pEntry;
  const uint32_t now = brisca::GetTickCount();
  const auto length = static_cast<int32_t>(item.dataLength);
  const auto timestamp = static_cast<double>(item.timestamp);
  const bool audio = item.frameKind == kMediaFrameKindAudio;
  if (local.needKey) {
    // Not even the watchdog's tick: a device that never sends a key frame gets its stream restarted.
    if (audio || item.frameKind == 0) {
      ++local.droppedForKey;
      return;
    }
    if (local.droppedForKey != 0)
      BSC_LOG(this, "%s: stream goes on at a key frame, %d frames dropped before it\n", Label(), local.droppedForKey);
    local.needKey = false;
    local.droppedForKey = 0;
  }
  if (audio) {
    e->dwLastAudioTick = now;
    // Audio frames carry flag 1, the value documented for them in BRISCA_FRAME_EXTRA.
    if (e->pAudioOutputRingBuffer) e->pAudioOutputRingBuffer->Write(item.data, length, 1, timestamp);
    return;
  }
  e->dwLastVideoTick = now;
  if (e->pVideoOutputRingBuffer)
    e->pVideoOutputRingBuffer->Write(item.data, length, item.frameKind != 0 ? 1 : 0, timestamp);
}

// Handles one text message by its type and code. A flag other than 0 means the device refused the
// request. Replies change only the link state; the requests that follow from it are sent by the
// next LinkStep. Messages of other types are logged and dropped.
void CP2PStream::HandleMessage(const VnlLinkItem& item) {
  std::string text(item.text);
  BSC_LOG(this, "%s: mvRead got message: %s\n", Label(), text.c_str());
  std::string type, code, flag;
  const int32_t ret = GetMessageHeader(text, type, code, flag);
  if (ret < 0) {
    BSC_LOG(this, "%s: recv bad message: %s,  ret=%d\n", Label(), text.c_str(), ret);
    return;
  }
  const int32_t flagValue = VnlAtoi(flag.c_str());

  if (type == kVnlHeartbeatMessage) {
    std::string status;
    if (GetNVRIPCStatus(text.c_str(), status) < 0) status.assign(kNvrStatusDefaultLength, '1');
    PostStatusMsg(NET_EVENT_NVR_STATUS, status);
    BSC_LOG(this, "%s: recv heartbeat response,state info=%s\n", Label(), status.c_str());
  } else if (type == kVnlLiveStreamMessage && code == kVnlCmdStreamStart) {
    LIVE_STREAM_PARAM param{};
    if (flagValue != 0) {
      // A refusal keeps the session open with its heartbeats running; LinkStep ends it once a
      // restart is requested.
      m_nLinkState = kLinkStartRefused;
    } else if (GetLiveStreamParam(text.c_str(), param) < 0) {
      m_nLinkState = kLinkStartRefused;
      BSC_LOG(this, "%s: start stream failed, bad parameters!\n", Label());
    } else {
      // Kept beyond this message because SendStreamStop names the stream by its StreamID.
      m_liveParam = param;
      m_nLinkState = kLinkStreaming;
      ReportVendorStreamStart(*this, Label(), m_liveParam);
    }
  } else if (type == kVnlLiveStreamMessage && code == kVnlCmdStreamStop) {
    if (flagValue != 0)
      BSC_LOG(this, "%s: stop stream failed!\n", Label());
    else
      BSC_LOG(this, "%s: stop stream OK!\n", Label());
  } else if (type == kVnlUserAuthMessage && code == kVnlCmdUserAuth) {
    if (flagValue != 0) {
      PostStatusMsg(NET_EVENT_LOGIN_FAILED, "login fail");
      m_nLinkState = kLinkLoginRefused;
      BSC_LOG(this, "%s: ERR %s: authentication failed, close link!\n", Label(), flag.c_str());
    } else {
      PostStatusMsg(NET_EVENT_LOGIN_OK, "login ok");
      m_nLinkState = kLinkLoggedIn;
      std::string sessionId;
      GetUserAuthResponse(text.c_str(), sessionId);
      {
        // m_auxLock guards the session id as well as the control queue, so both are touched only
        // under it.
        std::lock_guard<std::mutex> lock(m_auxLock);
        m_strDeviceSessionId = sessionId;
      }
      BSC_LOG(this, "%s: OK: authentication OK!\n", Label());
    }
  } else if (type == kVnlAlarmReportMessage && code == kVnlCmdReportAlarm) {
    std::vector<ALARM_ITEM_RECORD> records;
    // Each record is posted as an event of its own: a report with three alarms gives the host
    // three events.
    if (GetAlarmReportParam(text.c_str(), records) > 0)
      for (const ALARM_ITEM_RECORD& r : records)
        brisca::PostAlarmEvent(GetOwner(), GetStreamId(), NET_EVENT_ALARM, "alarm item", &r, sizeof r);
  } else if (type == kVnlPtzControlMessage) {
    HandlePtzReply(text, flagValue, flag.c_str());
  } else if (type == kVnlReverseAudioMessage && code == kVnlCmdRaStart) {
    HandleTalkStartReply(text, flagValue);
  } else if (type == kVnlReverseAudioMessage && code == kVnlCmdRaStop) {
    HandleTalkStopReply(flagValue);
  } else if (type == kVnlMediaDataMessage) {
    if (code == "1") BSC_LOG(this, "not allow type 1 (upload data) from ipc");
  }
}

// Reports the device as offline and pauses before the session loop tries again. For an entry that
// only logs in, events 1 to 3 are held back and the fourth is posted, which sets the count to 0; a
// connect in between makes the next event number 1 again. Other entries report each event.
void CP2PStream::OffLineStep(Local& local) {
  m_nP2PLinkFlag = kP2PNoSession;
  const std::string text = P2PStatusText(NET_EVENT_DEVICE_OFFLINE, kGbOffline);
  BSC_LOG(this, "%s", text.c_str());
  local.offlineCount = (local.connectedSinceOffline ? 0 : local.offlineCount) + 1;
  local.connectedSinceOffline = false;
  if (!(m_pEntry->nOnlyLogin && local.offlineCount < kOnlyLoginReportEvery)) {
    BSC_LOG(this, "device off line,devid=%s,########...........................", m_strDevId.c_str());
    PostStatusMsg(NET_EVENT_DEVICE_OFFLINE, text);
    local.offlineCount = 0;
  }
  WaitExit(m_timing.offlinePauseMs, m_timing.waitStepMs);
}

// Ends a session whose stream has to be requested anew. The stop request goes out first, because
// it needs the session that CloseSession ends; the new session then logs in and starts the stream
// from the beginning.
void CP2PStream::RestartStep(Local& local) {
  BSC_LOG(this, "%s: not recv stream in 10 seconds,need request again!", Label());
  SetStopRequest(0);
  SendStreamStop();
  local.sendAuthCount = 0;
  m_nLinkState = kLinkIdle;
  CloseSession(local, nullptr);
}

// Closes the engine's session and drops what belonged to it: the received bytes and the mark of a
// half-written packet, which would block every send on the next session. The callers set the link
// state and the login count. how is a log format taking a %s and a %u in this order, or null for
// no line.
void CP2PStream::CloseSession(Local& local, const char* how) {
  m_api.close(m_InstId, m_SessID);
  if (how) BSC_LOG(this, how, Label(), m_SessID);
  m_nP2PLinkFlag = kP2PNoSession;
  local.reader.Reset();
  m_bHalfWritten = false;
}

// Asks the device to stop the stream of the last accepted start reply. A failed send is only
// logged, since the session is closed next in any case.
void CP2PStream::SendStreamStop() {
  std::string packet;
  BuildVnlMessageString(packet, kVnlLiveStreamMessage, kVnlCmdStreamStop, "0",
                        BuildStreamStopBody(0, m_liveParam.StreamID).c_str());
  const auto length = static_cast<int32_t>(packet.size());
  const int32_t ret = send_with_header(reinterpret_cast<const uint8_t*>(packet.data()), length);
  if (ret != length) BSC_LOG(this, "%s: send CMD_STREAM_STOP request failed, error code =%d\n", Label(), ret);
}

bool CP2PStream::SendPacket(const std::string& packet) {
  const auto length = static_cast<int32_t>(packet.size());
  return send_with_header(reinterpret_cast<const uint8_t*>(packet.data()), length) == length;
}

// Writes one packet as a 4-byte magic, a 4-byte length and the body; the length counts the body
// alone, so 200 bytes of data put 208 on the link. Gives length on success, -1 when the magic was
// not written or the session is already out of step, -2 when the length failed, else the result of
// the body's write. Callers must compare with length, not test for a negative value.
int32_t CP2PStream::send_with_header(const uint8_t* data, int32_t length) {
  if (m_bHalfWritten) return -1;  // nothing more goes on a session that is out of step
  const uint32_t magic = LINK_PACKET_MAGIC;
  int32_t ret = m_api.write(m_InstId, m_SessID, reinterpret_cast<const uint8_t*>(&magic), sizeof magic, 0);
  if (ret != static_cast<int32_t>(sizeof magic)) {
    BSC_LOG(this, "%s: mvWrite flag failed. ret=%d\n", Label(), ret);
    // A full send buffer is a passing state and leaves the received stream as it is; another
    // failure makes EventLoop wait for a key frame.
    if (ret != MV_ERROR_WOULDBLOCK) m_bWriteRefused = true;
    return -1;
  }
  ret = m_api.write(m_InstId, m_SessID, reinterpret_cast<const uint8_t*>(&length), sizeof length, 0);
  if (ret != static_cast<int32_t>(sizeof length)) {
    BSC_LOG(this, "%s: mvWrite len failed. ret=%d\n", Label(), ret);
    // The magic is already on its way, so the device now expects a length. From here on each send
    // is refused until EventLoop has closed the session.
    m_bHalfWritten = true;
    return -2;
  }
  ret = m_api.write(m_InstId, m_SessID, data, static_cast<uint32_t>(length), 0);
  if (ret != length) m_bHalfWritten = true;
  return ret;
}

// The way by which SendQueuedAudio puts talk-back packets on this link. The session and timeout
// arguments are not used: the write goes to the current session in the same manner as the other
// packets.
int32_t CP2PStream::TimedSend(uint32_t, const uint8_t* data, int32_t length, uint32_t, int32_t) {
  return send_with_header(data, length);
}

// The log line is written only when the event was posted, so the log shows what was handed to the
// host's queue.
void CP2PStream::PostStatusMsg(uint32_t eventId, const std::string& text) {
  if (brisca::PostStatusEvent(GetOwner(), GetStreamId(), eventId, text))
    BSC_LOG(this, "PostStatusMsg id=%d,msg=%s", static_cast<int>(eventId), text.c_str());
}

// Three lines, each ended by CR LF: the event id, "name:device" and the text converted to UTF-8.
// Event 7 of stream "cam" on device "D1" gives "7", "cam:D1" and the text; when the conversion
// fails the third line is empty.
std::string CP2PStream::P2PStatusText(uint32_t eventId, const char* gb2312) const {
  return std::to_string(eventId) + "\r\n" + m_strLogName + ":" + m_strDevId + "\r\n" +
         brisca::Gb2312ToUtf8(gb2312).value_or("") + "\r\n";
}

// The engine calls this without a stream object, so the line is logged with a null owner; a null
// text is logged as empty.
void CP2PStream::LogOutput(uint32_t, const char* text) {
  if (DebugShowP2PLog()) BSC_LOG(nullptr, "P2P:log info=%s", text ? text : "");
}
