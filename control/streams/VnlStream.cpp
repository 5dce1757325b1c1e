/*
 * Runs the thread that logs in to a vendor device over TCP, asks for a live stream and copies its
 * media frames into the entry's ring buffers. VnlMainThread repeats ConnectOnce until the stream
 * is stopped, and each pass uses a new socket and ends in a back-off wait. Within a connection
 * ReceiveLoop alternates between RunStateStep, which sends what the link state calls for, and
 * HandleItem, which moves that state on from the answers. Two signals must be kept apart:
 * IsRunning turning false ends the thread, while a stop request on a running link restarts the
 * stream without a new connection.
 */
#include "control/streams/VnlStream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>

#include "control/BriscaCtrl.h"
#include "control/BriscaEntry.h"
#include "control/streams/ControlMessages.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/streams/VendorLinkReader.h"
#include "control/streams/VendorMessageBuilder.h"
#include "control/streams/VendorMessageParser.h"
#include "control/streams/VendorProtocol.h"
#include "control/streams/VendorStreamStart.h"
#include "control/streams/VnlLinkSocket.h"
#include "control/streams/xmlutil.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/VendorNumber.h"
#include "control/util/addAPI.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

namespace {

constexpr size_t kLabelMax = 255;
constexpr int32_t kRingPauseFreeSlots = 5;  // below this many free video slots: the long pause
constexpr int32_t kRingSleepFreeSlots = 3;  // below this many: the short sleep

}  // namespace

// State of one connection. It is created after the login request was sent and destroyed before the
// socket it refers to, so half-received packets never carry over to the next connection.
struct CVnlStream::Link {
  explicit Link(CVnlLinkSocket& s) : socket(s) {}
  CVnlLinkSocket& socket;
  CVendorLinkReader reader{kReceiveBufferSize};
  uint32_t heartbeatTick = 0;
  bool heartbeatDue = false;  // send at the next turn that may send one
  bool videoSeen = false;
};

CVnlStream::CVnlStream(uint32_t streamId, BRISCA_ENTRY* entry, VnlTiming timing)
    : CStreamer(streamId, entry), m_timing(std::move(timing)) {
  SetName("CVnlStream");
}

// The thread works on members of this class, such as m_liveParam and m_timing, which are destroyed
// right after this body; it has to be ended here and not in the base destructor.
CVnlStream::~CVnlStream() { Kill(-1); }

int32_t CVnlStream::Thread() { return VnlMainThread(this); }

int32_t CVnlStream::VnlMainThread(CVnlStream* self) {
  self->SetStarted();
  // Without an entry there is neither a URL nor a ring to work with, and the code below uses
  // m_pEntry unchecked.
  if (!self->m_pEntry) return 0;
  self->ResolveUrl();
  BSC_LOG(self, "%s VnlMainThread enter main loop ...\n", self->Label());
  // The back-off outlives the single connections, so repeated failures add up across ConnectOnce
  // calls.
  CVnlBackoff backoff(self->m_timing);
  while (self->IsRunning()) self->ConnectOnce(backoff);
  BSC_LOG(self, "%s: VnlMainThread end...\n", self->Label());
  return 0;
}

void CVnlStream::ResolveUrl() {
  BRISCA_ENTRY* e = m_pEntry;
  brisca::Bstr resolved =
      brisca::Bstr::Attach(GetUrlWithIp(e->bstrUrl.get(), this, [this] { return GetStopRequest() != 0; }));
  // When nothing was resolved, the entry keeps its URL and the steps below work with that one.
  if (resolved.get()) {
    if (CBriscaCtrl* owner = GetOwner()) {
      // Code that reads the entry's URL on other threads has to hold this same lock; without an
      // owner there is no lock to take.
      std::lock_guard<std::recursive_mutex> lock(owner->EntryUrlLock());
      e->bstrUrl = resolved;
    } else {
      e->bstrUrl = resolved;
    }
  }
  // Only this thread writes the entry's URL from here on.
  const std::string url = e->bstrUrl.utf8();
  if (SetUrl(url.c_str()) != 0) m_nAddr = INADDR_NONE;  // connects fail and are retried
  SetUserPass(e->bstrUser.utf8().c_str(), e->bstrPassword.utf8().c_str());
  m_strLabel = url.substr(0, kLabelMax);
}

// A packet is the 4-byte magic, the 4-byte body length and the body, both numbers in the machine's
// byte order. A body of 100 bytes puts 108 on the wire, yet the result is 100, as only the body is
// counted; -1 means that the header did not go out whole.
int32_t CVnlStream::send_with_header(CVnlLinkSocket& socket, const char* data, int32_t length) {
  const uint32_t magic = LINK_PACKET_MAGIC;
  // The magic and the length wait for the body, so that the three writes leave as one segment.
  int32_t ret = socket.Send(&magic, sizeof magic, true);
  if (ret != static_cast<int32_t>(sizeof magic)) {
    BSC_LOG(this, "send_with_header(): send flag failed. ret=%d\n", ret);
    return -1;
  }
  ret = socket.Send(&length, sizeof length, true);
  if (ret != static_cast<int32_t>(sizeof length)) {
    BSC_LOG(this, "send_with_header(): send len failed. ret=%d\n", ret);
    return -1;
  }
  return socket.Send(data, length);
}

bool CVnlStream::SendRequest(CVnlLinkSocket& socket, const char* text, int32_t length) {
  // A negative length from a builder is refused before anything is sent. A partly sent body counts
  // as failure too, because the peer would take the next packet for the rest of this one; callers
  // give up the link then.
  return length >= 0 && send_with_header(socket, text, length) == length;
}

void CVnlStream::WaitBackoff(const CVnlBackoff& backoff) {
  if (m_timing.onBackoffWait) m_timing.onBackoffWait(backoff.Value());
  WaitExit(backoff.Value(), m_timing.waitStepMs);
}

void CVnlStream::PostLinkEvent(bool up) {
  brisca::PostNetworkEvent(GetOwner(), GetStreamId(), up ? NET_EVENT_CONNECTED : NET_EVENT_DISCONNECTED,
                           up ? "Connected" : "Disconnected");
}

void CVnlStream::ConnectOnce(CVnlBackoff& backoff) {
  // Grows before each attempt, while a good login or stream start resets it, so only attempts that
  // fail in a row wait longer and longer.
  backoff.Grow();
  // m_nLinkState outlives the connection and must not carry a state such as kLinkStreaming into
  // the new one.
  m_nLinkState = kLinkIdle;
  // Handed to Connect and Send as their stop check, so that ending the thread also cuts a wait
  // inside them.
  const auto notRunning = [this] { return IsRunning() == 0; };

  CVnlLinkSocket socket;
  if (!socket.Open(Label(), this)) {
    WaitBackoff(backoff);
    return;
  }
  const int err = socket.Connect(GetAddr(), LinkPort(GetPort()), m_timing.connectTimeoutMs, m_timing.sliceMs,
                                 notRunning);
  if (err != 0) {
    BSC_LOG(this, "%s: ERR %d: connect socket failed!\n", Label(), err);
    socket.Abort();
    WaitBackoff(backoff);
    return;
  }
  m_nLinkState = kLinkConnected;
  // A restart asked for while no stream ran belongs to no stream of this link.
  if (IsRunning()) SetStopRequest(0);
  BSC_LOG(this, "%s: OK: connect socket OK!\n", Label());
  // From here on each way out posts the matching Disconnected event; the failures above post none,
  // as the link was never reported up.
  PostLinkEvent(true);
  socket.SetSendBound(m_timing.sendTimeoutMs, m_timing.sliceMs, notRunning);

  char request[kVnlControlMessageSize];
  const int32_t loginLength =
      BuildUserAuthRequest(request, sizeof request, GetUser(), GetPassword(), brisca::GetVendorNumber());
  if (!SendRequest(socket, request, loginLength)) {
    BSC_LOG(this, "%s: send auth request failed, error code =%d\n", Label(), socket.LastError());
    socket.Abort();
    // The socket is closed before the event goes out, so the link is really down when it is
    // reported.
    PostLinkEvent(false);
    WaitBackoff(backoff);
    return;
  }
  m_nLinkState = kLinkLoginSent;
  BSC_LOG(this, "%s: send auth message ok, enter main loop...\n", Label());
  {
    Link link(socket);
    link.heartbeatTick = brisca::GetTickCount();
    ReceiveLoop(link, backoff);
  }  // the receive buffer goes here

  BSC_LOG(this, "VnlMainThread exited recv loop, stop rtp thread...\n");
  // Leaving the loop while still running means that the link failed, and there is nothing left to
  // say to the peer.
  if (!IsRunning()) {
    BSC_LOG(this, "VnlMainThread send CMD_STREAM_STOP...\n");
    // The last request of the link gets a short bound of its own and is not cut by the stop.
    socket.SetSendBound(m_timing.finalDrainMs, m_timing.sliceMs, nullptr);
    const int32_t length = BuildStreamStopRequest(request, sizeof request, 0, m_liveParam.StreamID);
    if (!SendRequest(socket, request, length))
      BSC_LOG(this, "%s: send CMD_STREAM_STOP request failed, error code =%d\n", Label(), socket.LastError());
    // Abort would throw away the stop request if it were still in the send buffer, so this path
    // drains and closes without a reset.
    socket.CloseGracefully(m_timing.finalDrainMs, m_timing.sliceMs);
  } else {
    socket.Abort();
  }
  PostLinkEvent(false);
  WaitBackoff(backoff);
}

void CVnlStream::ReceiveLoop(Link& link, CVnlBackoff& backoff) {
  for (;;) {
    if (!IsRunning()) return;
    bool endTurn = false;
    // Requests go out before the wait for data, so a state set by the previous turn's messages is
    // acted on before the thread blocks in select.
    if (!RunStateStep(link, &endTurn)) return;
    // The step changed the state and wants it handled at once, without waiting for the peer in
    // between.
    if (endTurn) continue;

    const int ready = link.socket.WaitReadable(m_timing.selectMs);
    if (ready < 0) {
      BSC_LOG(this, "%s: select failed, error code=%d\n", Label(), link.socket.LastError());
      return;
    }
    if (ready == 0) {
      WaitExit(m_timing.idleWaitMs, m_timing.idleWaitMs);
      continue;
    }

    const std::span<uint8_t> room = link.reader.ReceiveSpace();
    // A reader with no room left is treated like a closed link: got is 0 and the loop ends, since
    // no further byte could be taken in.
    const int64_t got = room.empty() ? 0 : link.socket.Recv(room.data(), room.size());
    if (got < 0 && (link.socket.LastError() == EAGAIN || link.socket.LastError() == EWOULDBLOCK)) continue;
    if (got < 1) {
      BSC_LOG(this, "%s: recv failed, error code=%d\n", Label(), got < 0 ? link.socket.LastError() : 0);
      return;
    }
    link.reader.Commit(static_cast<size_t>(got));

    VnlLinkItem item;
    // One read may hold several packets or only part of one; complete ones are all handled before
    // the next read, and a rest stays in the reader.
    while (link.reader.Next(item))
      if (!HandleItem(link, item, backoff)) return;
  }
}

// Sends at most one request per call. False means that a send failed and the link has to be
// dropped. A restart runs through three calls: kLinkStreaming to kLinkStopToSend, stop sent and
// back to kLinkLoggedIn, then a new start.
bool CVnlStream::RunStateStep(Link& link, bool* endTurn) {
  const bool stop = GetStopRequest() != 0;
  const int32_t channel = m_pEntry->nChannel;
  char request[kVnlControlMessageSize];
  switch (m_nLinkState.load()) {
    case kLinkLoggedIn: {
      const int32_t length =
          BuildStreamStartRequest(request, sizeof request, channel, static_cast<int32_t>(GetVideoStream()), 1);
      const bool sent = SendRequest(link.socket, request, length);
      BSC_LOG(this, "%s\n", request);
      // Set even when the send failed; the false below ends the link, and the next ConnectOnce
      // resets the state.
      m_nLinkState = kLinkStartSent;
      if (!sent) {
        BSC_LOG(this, "%s: send CMD_STREAM_START request failed, error code =%d\n", Label(), link.socket.LastError());
        return false;
      }
      // Returns without looking at the heartbeat, so the one made due by the login goes out on the
      // next turn, after the start request.
      return true;
    }
    case kLinkStopToSend: {
      const int32_t length = BuildStreamStopRequest(request, sizeof request, channel, m_liveParam.StreamID);
      if (!SendRequest(link.socket, request, length)) {
        BSC_LOG(this, "%s: send CMD_STREAM_STOP request failed, error code =%d\n", Label(), link.socket.LastError());
        return false;
      }
      // The restart asks for the stream again at once, without waiting for the stop's answer.
      SetStopRequest(0);
      m_nLinkState = kLinkLoggedIn;
      *endTurn = true;
      return true;
    }
    case kLinkStreaming:
      if (stop) {
        m_nLinkState = kLinkStopToSend;
        *endTurn = true;
        return true;
      }
      break;
    // A refused start keeps the link open on heartbeats; a restart request is what makes it try
    // the start again.
    case kLinkStartRefused:
      if (stop) {
        SetStopRequest(0);
        m_nLinkState = kLinkLoggedIn;
        return true;
      }
      break;
    // In the remaining states a restart request is left pending until the stream runs or its start
    // is refused.
    default:
      break;
  }

  const uint32_t now = brisca::GetTickCount();
  // The unsigned difference survives a wrap of the tick counter: from 4294967000 to 704 it is
  // 1000.
  if (link.heartbeatDue || now - link.heartbeatTick > static_cast<uint32_t>(m_timing.heartbeatMs)) {
    const int32_t length = BuildHeartbeatRequest(request, sizeof request);
    const bool sent = SendRequest(link.socket, request, length);
    link.heartbeatTick = now;
    link.heartbeatDue = false;
    if (!sent) {
      BSC_LOG(this, "%s: send heartbeat data failed, error code =%d\n", Label(), link.socket.LastError());
      return false;
    }
  }
  return true;
}

// False ends the link, and only a protocol error does that, since the start of the next packet can
// no longer be trusted. A bad media frame costs just that frame.
bool CVnlStream::HandleItem(Link& link, const VnlLinkItem& item, CVnlBackoff& backoff) {
  switch (item.kind) {
    case VnlLinkItemKind::kSkipped:
      return true;
    case VnlLinkItemKind::kProtocolError:
      if (item.badBodyStart)
        BSC_LOG(this, "%s: bad packet, body is neither a message nor a media frame, body length=%d, close link!\n",
                Label(), item.bodyLength);
      else
        BSC_LOG(this, "%s: bad packet, body length=%d, close link!\n", Label(), item.bodyLength);
      return false;
    case VnlLinkItemKind::kBadFrame:
      BSC_LOG(this, "%s: bad media frame dropped, len=%d, data len=%u\n", Label(), item.bodyLength, item.dataLength);
      return true;
    case VnlLinkItemKind::kMediaFrame:
      HandleMediaFrame(link, item);
      return true;
    case VnlLinkItemKind::kMessage:
      HandleMessage(item, link, backoff);
      return true;
  }
  return true;
}

void CVnlStream::HandleMediaFrame(Link& link, const VnlLinkItem& item) {
  BRISCA_ENTRY* e = m_pEntry;
  const uint32_t now = brisca::GetTickCount();
  const auto length = static_cast<int32_t>(item.dataLength);
  const auto timestamp = static_cast<double>(item.timestamp);
  if (item.frameKind == kMediaFrameKindAudio) {
    // The ticks are updated before the frame can be dropped, so they show what arrives and not
    // what was written.
    e->dwLastAudioTick = now;
    // Audio before the link's first video frame is dropped.
    if (e->pAudioOutputRingBuffer && link.videoSeen) e->pAudioOutputRingBuffer->Write(item.data, length, 1, timestamp);
    return;
  }
  e->dwLastVideoTick = now;
  COutputRingBuffer* ring = e->pVideoOutputRingBuffer.get();
  // Without a video ring videoSeen stays false, so the link's audio is dropped as well.
  if (!ring) return;
  link.videoSeen = true;
  // The free count is read again after the pause. With 4 free slots only the first wait applies;
  // if fewer than 3 are free after it, the short sleep follows, and then the frame is written in
  // any case. Both waits hold up the receiving thread, so the socket is not read meanwhile.
  if (ring->GetFreeCount() < kRingPauseFreeSlots) WaitExit(m_timing.ringFullLimitMs, m_timing.ringFullStepMs);
  if (ring->GetFreeCount() < kRingSleepFreeSlots)
    std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.ringLowSleepMs));
  // Each frame kind other than 0 and audio is flagged as a key frame.
  ring->Write(item.data, length, item.frameKind != 0 ? 1 : 0, timestamp);
}

// Moves the link state on from the peer's answers, where a flag of 0 means success. A text whose
// header cannot be read is logged and ignored, and so is a type and code pair not listed here;
// neither ends the link.
void CVnlStream::HandleMessage(const VnlLinkItem& item, Link& link, CVnlBackoff& backoff) {
  std::string text(item.text);
  BSC_LOG(this, "got message: %s\n", text.c_str());
  std::string type, code, flag;
  const int32_t ret = GetMessageHeader(text, type, code, flag);
  if (ret < 0) {
    BSC_LOG(this, "%s: recv bad message: %s, len=%d, ret=%d\n", Label(), text.c_str(), item.bodyLength, ret);
    return;
  }
  const int32_t flagValue = VnlAtoi(flag.c_str());

  if (type == kVnlUserAuthMessage && code == kVnlCmdUserAuth) {
    // One answer per login: a repeated or late answer changes nothing.
    if (m_nLinkState.load() != kLinkLoginSent) return;
    if (flagValue != 0) {
      m_nLinkState = kLinkLoginRefused;
      BSC_LOG(this, "%s: ERR %s: authentication failed, close link!\n", Label(), flag.c_str());
      WaitExit(m_timing.loginRefusedWaitMs, m_timing.waitStepMs);
      return;
    }
    // Asks for a heartbeat soon after the login instead of a full interval later.
    link.heartbeatDue = true;
    m_nLinkState = kLinkLoggedIn;
    BSC_LOG(this, "%s: OK: authentication OK!\n", Label());
    backoff.Reset();
  } else if (type == kVnlLiveStreamMessage && code == kVnlCmdStreamStart) {
    // An accepted start whose parameters cannot be read is treated as refused, because the stop
    // request needs the StreamID from them.
    if (flagValue != 0 || GetLiveStreamParam(text.c_str(), m_liveParam) < 0) {
      m_nLinkState = kLinkStartRefused;
      return;
    }
    OnStreamStarted(backoff);
  } else if (type == kVnlLiveStreamMessage && code == kVnlCmdStreamStop) {
    // The current state is not checked. During a restart the answer to the stop may come after the
    // new start was sent; the state is then kLinkStopped until the start's answer sets
    // kLinkStreaming.
    m_nLinkState = flagValue == 0 ? kLinkStopped : kLinkStopRefused;
  }
}

void CVnlStream::OnStreamStarted(CVnlBackoff& backoff) {
  // From here on RunStateStep reacts to a restart request, including one that came in while the
  // start was still unanswered.
  m_nLinkState = kLinkStreaming;
  ReportVendorStreamStart(*this, Label(), m_liveParam);
  backoff.Reset();
}
