#include "control/streams/RtspStream.h"

#include <unistd.h>

#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
}

#include "control/BriscaCtrl.h"
#include "control/BriscaEntry.h"
#include "control/streams/ControlMessages.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/streams/RtspMediaSetup.h"
#include "control/streams/RtspUrl.h"
#include "control/util/AgentPort.h"
#include "control/util/addAPI.h"
#include "control/util/LockedSetting.h"
#include "control/util/debug_util.h"
#include "platform/msvc_rand.h"
#include "platform/os_random.h"
#include "platform/tick.h"

namespace {

// Shared by all streams, but each thread copies it once at its start, so a change reaches only
// threads started later.
brisca::LockedSetting<RtspStreamTimings> g_timings;

}  // namespace

void SetRtspStreamTimings(const RtspStreamTimings& timings) { g_timings.Set(timings); }

RtspStreamTimings GetRtspStreamTimings() { return g_timings.Get(); }

std::string RtspUserAgent() { return "VARNEL RTSP Client (" LIBAVFORMAT_IDENT ")"; }

CRtspStream::CRtspStream(uint32_t streamId, BRISCA_ENTRY* entry) : CStreamer(streamId, entry) {
  SetName("CRtspStream");
}

// The qualified calls name the base-class Kill directly. ClearUpEnv comes last to release what the
// thread may have left; if the thread has already cleaned up, it finds the port flag clear and the
// pointers null.
CRtspStream::~CRtspStream() {
  CThreadClass::Kill(0);
  OnReconnect();
  CThreadClass::Kill(-1);
  ClearUpEnv();
}

int32_t CRtspStream::Kill(int32_t timeoutMs) {
  CThreadClass::Kill(0);
  OnReconnect();
  return CThreadClass::Kill(timeoutMs);
}

int32_t CRtspStream::OnReconnect() {
  // Returns once a running ClearUpEnv has finished.
  std::lock_guard<CCriticalSection> lock(m_critical);
  return 0;
}

int32_t CRtspStream::Thread() { return RTSPMainThread(this); }

// MainLoop looks at the serial number once, before its loop, to choose between agent and direct
// URL, so this has to be called before the thread starts.
void CRtspStream::SetAgent(const std::string& serialNumber, uint16_t port, const std::string& streamName) {
  if (serialNumber.empty() || streamName.empty()) return;
  m_strAgentSerialNumber = serialNumber;
  m_strAgentStreamName = streamName;
  m_usAgentPort = port;
}

void CRtspStream::Wait(uint32_t ms) { WaitExit(static_cast<int32_t>(ms), m_timings.waitStepMs); }

int32_t CRtspStream::RTSPMainThread(CRtspStream* self) {
  self->SetStarted();
  // Seeded from the OS generator: streams started together draw different back-off jitter.
  brisca::MsvcSrand(brisca::OsRandom32());
  self->m_timings = GetRtspStreamTimings();
  const int32_t result = self->MainLoop();
  self->ClearUpEnv();
  if (!brisca::PostNetworkEvent(self->GetOwner(), self->GetStreamId(), NET_EVENT_CLOSED, "Closed"))
    BSC_LOG(self, "%s: the control's window is gone, \"Closed\" not posted", self->m_strLabel.c_str());
  BSC_LOG(self, "RTSPMainThread thread exit.\n");
  return result;
}

int32_t CRtspStream::MainLoop() {
  BRISCA_ENTRY* entry = m_pEntry;
  CBriscaCtrl* owner = GetOwner();
  BSC_LOG(this, "RTSPMainThread start...\n");
  if (entry) {
    std::string requested;
    {
      std::unique_lock<std::recursive_mutex> lock;
      if (owner) lock = std::unique_lock<std::recursive_mutex>(owner->EntryUrlLock());
      requested = entry->bstrUrl.utf8();
    }
    BSC_LOG(this, "CRtspStream::RTSPMainThread request url=%s", requested.c_str());
    if (entry->bstrUrl.get()) {
      brisca::Bstr in(requested);
      brisca::Bstr resolved = brisca::Bstr::Attach(
          GetUrlWithIp(in.get(), this, [this] { return IsRunning() == 0; }));
      const std::string url = resolved.utf8();
      {
        std::unique_lock<std::recursive_mutex> lock;
        if (owner) lock = std::unique_lock<std::recursive_mutex>(owner->EntryUrlLock());
        entry->bstrUrl = brisca::Bstr(url);
      }
      BSC_LOG(this, "CRtspStream::RTSPMainThread connect get url=%s", url.c_str());
      SetUrl(url.c_str());
    }
    SetRTPOverRTSP(static_cast<int32_t>(entry->nRTPOverRTSP));
    const std::string user = entry->bstrUser.utf8();
    const std::string password = entry->bstrPassword.utf8();
    SetUserPass(user.c_str(), password.c_str());
  }
  BSC_LOG(this, "RTSPMainThread enter main loop...\n");

  m_strLabel.clear();
  uint16_t port = m_timings.defaultPort;
  CRtspBackoff backoff(m_timings.backoff);
  const bool remote = !m_strAgentSerialNumber.empty();

  while (IsRunning()) {
    if (entry) entry->dwLastVideoTick.store(brisca::GetTickCount());
    backoff.Grow(static_cast<uint32_t>(brisca::MsvcRand()));

    std::string url;
    std::string host;
    if (remote) {
      const uint16_t agentPort =
          OpenAgentPort(m_strAgentSerialNumber.c_str(), m_strUser.c_str(), m_strPassword.c_str(), m_usAgentPort, this);
      if (agentPort == 0) {
        ClearUpEnv();
        Wait(backoff.Value());
        continue;
      }
      m_bAgentPortOpen = true;
      host = GetLocalIPAddress(m_timings.localAddressProbe, this);
      if (host.empty()) host = "127.0.0.1";  // the agent runs on this machine
      port = agentPort;
      url = "rtsp://" + host + ":" + std::to_string(port) + "/" + m_strAgentStreamName;
      m_strLabel = "ipc[" + m_strAgentSerialNumber + "]";
      BSC_LOG(this, "CRtspStream::RTSPMainThread(): open agent port ok, port=%d\n", port);
    } else {
      url = GetUrl();
      m_strLabel = "ipc[" + url + "]";
      if (!brisca::rtsp::ProbeHostPort(url, &host, &port)) {
        Wait(backoff.Value());
        BSC_LOG(this, "exit main loop,url error...");
        continue;
      }
    }

    BSC_LOG(this, "check %s:%d,sleeptime=%d misecond...", host.c_str(), port, static_cast<int>(backoff.Value()));
    std::string address;
    int probeFd = -1;
    if (CheckIpPort(host.c_str(), port, static_cast<int32_t>(backoff.Value()), &address, &probeFd) != 0) {
      backoff.OnProbeFailed();
      // The agent's port is given back on every failure after it was opened.
      if (remote) ClearUpEnv();
      Wait(backoff.Value());
      BSC_LOG(this, "connect to %s:%d error!", host.c_str(), port);
      continue;
    }

    if (entry) entry->dwLastVideoTick.store(brisca::GetTickCount());
    // The agent's port stays open until the connection that uses it has ended.
    ClearUpEnv(false);
    if (!IsRunning()) {
      ::close(probeFd);
      break;
    }

    // The connection uses the address the probe found: no look-up without a bound follows.
    if (!remote && address != host) url = brisca::rtsp::UrlWithHost(url, address);
    const bool delivered = RunConnection(url, probeFd);
    ClearUpEnv();
    // Only a connection that delivered media is followed at once by the next probe.
    if (!delivered && IsRunning()) Wait(backoff.Value());
  }
  return 0;
}

// Can be called repeatedly: the flag keeps the agent's port from being closed twice, and
// avformat_close_input nulls m_pFormat.
int32_t CRtspStream::ClearUpEnv(bool releaseAgentPort) {
  std::lock_guard<CCriticalSection> lock(m_critical);
  if (releaseAgentPort && m_bAgentPortOpen) {
    CloseAgentPort(m_strAgentSerialNumber.c_str(), this);
    m_bAgentPortOpen = false;
  }
  BSC_LOG(this, "TeardownThread: before delete m_pscheduler");
  if (m_pMedia) m_pMedia->CloseSinks();
  BSC_LOG(this, "TeardownThread: after delete m_pscheduler");
  BSC_LOG(this, "TeardownThread: before m_penv->reclaim()\n");
  if (m_pFormat) {
    // Left over by a connection that did not tear down: nothing may block here.
    m_nInterruptDeadlineUs.store(1);
    // A deadline of 1 µs has long passed, so InterruptCallback returns 1 at once and the close
    // cannot wait on the network. Going back to 0 lets the callback follow the stop word again.
    avformat_close_input(&m_pFormat);
    m_nInterruptDeadlineUs.store(0);
  }
  BSC_LOG(this, "TeardownThread: after m_penv->reclaim())\n");
  return 0;
}
