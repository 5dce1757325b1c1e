// The four add methods: URL steps, duplicate tests, the entry, its client and rings.
#include <algorithm>

#include "control/ComBoundary.h"
#include <cctype>
#include <map>
#include <new>
#include <thread>

#include "control/AddUrlParsing.h"
#include "control/BriscaCtrl.h"
#include "control/include/brisca/BriscaResults.h"
#include "control/util/VendorNumber.h"
#include "control/streams/Streamer.h"
#include "control/util/OutputRingBuffer.h"
#include "control/util/debug_util.h"
#include "platform/tick.h"

// What differs between Add, AddEx and AddEx2.
struct brisca::AddMethod {
  enum Kind { kAdd, kAddEx, kAddEx2 } kind;
  uint32_t mask;
  const char* begin;
  const char* duplicate;  // null: no log line
  const char* noEntry;
  const char* noClient;
  const char* noVideoRing;
  const char* noAudioRing;
  const char* noThread;
  LONG codeVideoRing, codeAudioRing, codeThread;
};

namespace {

constexpr brisca::AddMethod kAddTraits{
    brisca::AddMethod::kAdd,
    0x6FFFFFFF,
    "begin add...\n",
    nullptr,
    "memory is not enough while new BRISCA_ENTRY\n",
    "memory is not enough while new CRtspStream\n",
    "pEntry->pVideoOutputRingBuffer==NULL || pEntry->pAudioOutputRingBuffer==NULL!!!!!!\n",
    "pEntry->pVideoOutputRingBuffer==NULL || pEntry->pAudioOutputRingBuffer==NULL!!!!!!\n",
    "Add(): StartThread failed.\n",
    BRISCA_ADD_NO_RING, BRISCA_ADD_NO_RING, BRISCA_ADD_NO_THREAD,
};

constexpr brisca::AddMethod kAddExTraits{
    brisca::AddMethod::kAddEx,
    0x7FFFFFFF,
    "AddEx begin...",
    "CBriscaCtrl::AddEx(): url: %s is already in link list,return -1\n",
    "CBriscaCtrl::AddEx(): memory is not enough while new BRISCA_ENTRY retrn -2\n",
    "CBriscaCtrl::AddEx(): memory is not enough while new CRtspStream return  -3\n",
    "pEntry->pVideoOutputRingBuffer==NULL || pEntry->pAudioOutputRingBuffer==NULL return -4\n",
    "pEntry->pVideoOutputRingBuffer==NULL || pEntry->pAudioOutputRingBuffer==NULL -5\n",
    "CBriscaCtrl::AddEx(): StartThread failed return -6\n",
    BRISCA_ADD_NO_RING, BRISCA_ADDEX_NO_AUDIO_RING, BRISCA_ADDEX_NO_THREAD,
};

constexpr brisca::AddMethod kAddEx2Traits{
    brisca::AddMethod::kAddEx2,
    0x7FFFFFFF,
    "CBriscaCtrl::AddEx2(): begin...",
    "CBriscaCtrl::AddEx2(): url: %s is already in link list,return -1\n",
    "CBriscaCtrl::AddEx2(): memory is not enough while new BRISCA_ENTRY retrn -2\n",
    "CBriscaCtrl::AddEx2(): memory is not enough while new CRtspStream return  -3\n",
    "pEntry->pVideoOutputRingBuffer==NULL || pEntry->pAudioOutputRingBuffer==NULL return -4\n",
    "pEntry->pVideoOutputRingBuffer==NULL || pEntry->pAudioOutputRingBuffer==NULL -5\n",
    "CBriscaCtrl::AddEx2(): StartThread failed return -6\n",
    BRISCA_ADD_NO_RING, BRISCA_ADDEX_NO_AUDIO_RING, BRISCA_ADDEX_NO_THREAD,
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::unique_ptr<COutputRingBuffer> MakeRing(bool fail, const std::string& name) {
  if (fail) return nullptr;
  std::unique_ptr<COutputRingBuffer> ring(new (std::nothrow) COutputRingBuffer(kOutputRingSlotCount));
  if (ring) ring->SetName(name.c_str());
  return ring;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void CBriscaCtrl::StartWatchdog(bool named) {
  if (!m_pCheckThread) {
    for (;;) {
      m_pCheckThread = MakeWatchdog(this);
      if (m_pCheckThread) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (named) m_pCheckThread->SetName("CRtspCheckThread");
  }
  m_pCheckThread->Start(0);
}

bool CBriscaCtrl::IdInUse(uint32_t id) {
  std::lock_guard<std::recursive_mutex> g(m_csEntryList);
  for (BRISCA_ENTRY* e = m_pEntryList; e; e = e->pNext)
    if (e->pStreamer && e->pStreamer->GetStreamId() == id) return true;
  return false;
}

uint32_t CBriscaCtrl::NewStreamId(uint32_t mask) {
  for (;;) {
    const uint32_t id = m_nNextStreamId++ & mask;
    if (id != 0 && !IdInUse(id)) return id;
  }
}

LONG CBriscaCtrl::AddStream(const brisca::AddMethod& m, BSTR pUrl, BSTR pUser, BSTR pPassword, BSTR pVendorId,
                            LONG RTPOverRTSP) {
  const bool ex = m.kind == brisca::AddMethod::kAddEx;
  BSC_LOG(this, m.begin);
  std::string url = brisca::BstrToUtf8(pUrl);
  std::string user = brisca::BstrToUtf8(pUser);
  std::string password = brisca::BstrToUtf8(pPassword);

  std::map<std::string, std::string> options;
  if (ex) brisca::TakeOptionLines(url, options);
  brisca::TakeUrlCredentials(url, user, password);

  if (m.kind == brisca::AddMethod::kAdd) StartWatchdog(false);
  {
    brisca::Bstr in(url);
    brisca::Bstr resolved = brisca::Bstr::Attach(GetUrlWithIp(in.get()));
    url = resolved.utf8();
  }
  if (m.kind != brisca::AddMethod::kAdd) {
    if (url.empty()) {
      BSC_LOG(this, "AddEx url is null");
      return BRISCA_ADDEX_EMPTY_URL;
    }
    if (ex)
      BSC_LOG(this, "AddEx url=%s,user=%s,RTPOverRTSP=%d", url.c_str(), user.c_str(), RTPOverRTSP);
    else
      BSC_LOG(this, "AddEx2 url=%s,user=%s,RTPOverRTSP=%d,vendorid=%s", url.c_str(), user.c_str(), RTPOverRTSP,
              brisca::BstrToUtf8(pVendorId).c_str());
    StartWatchdog(true);
  }

  // The client the method and scheme select.
  bool isVnl = false, isP2P = false;
  int32_t channel = 0;
  if (ex) {
    isVnl = brisca::ContainsNoCase(url, "vnl://");
    isP2P = !isVnl && brisca::ContainsNoCase(url, "p2p://");
    channel = brisca::TakeChannelSuffix(url);
  } else if (m.kind == brisca::AddMethod::kAddEx2) {
    isVnl = url.find("vnl://") != std::string::npos;
  } else {
    isVnl = brisca::ContainsNoCase(url, "vnl://");
  }
  const bool onlyLogin = isP2P && options.count("onlylogin") &&
                         (options["onlylogin"] == "1" || options["onlylogin"] == "true");

  const brisca::Bstr urlText(url);
  {
    std::lock_guard<std::recursive_mutex> g(m_csEntryList);
    std::lock_guard<std::recursive_mutex> u(m_csEntryUrl);
    for (BRISCA_ENTRY* e = m_pEntryList; e; e = e->pNext) {
      if (!e->bstrUrl.get() || e->bstrUrl.view() != urlText.view()) continue;
      if (ex && !(channel <= 0 && e->nOnlyLogin == 0 && e->nIsP2P == 1)) continue;
      if (m.duplicate) BSC_LOG(this, m.duplicate, url.c_str());
      return BRISCA_ADD_DUPLICATE;
    }
  }

  std::unique_ptr<BRISCA_ENTRY> entry(m_addFaults.entry ? nullptr : new (std::nothrow) BRISCA_ENTRY());
  if (!entry) {
    BSC_LOG(this, m.noEntry);
    return BRISCA_ADD_NO_MEMORY_ENTRY;
  }
  entry->nIsVnl = isVnl ? 1 : 0;
  entry->nIsP2P = isP2P ? 1 : 0;
  entry->nChannel = channel;
  entry->nOnlyLogin = onlyLogin ? 1 : 0;
  entry->bstrUrl = urlText;
  entry->bstrUser = brisca::Bstr(user);
  entry->bstrPassword = brisca::Bstr(password);
  entry->nRTPOverRTSP = m.kind == brisca::AddMethod::kAdd ? 0 : static_cast<uint32_t>(RTPOverRTSP);
  if (ex) brisca::ReadVendorNumber();
  if (m.kind == brisca::AddMethod::kAddEx2) brisca::SetVendorNumber(std::u16string(brisca::BstrView(pVendorId)));

  const uint32_t id = NewStreamId(m.mask);
  brisca::StreamClientRequest req;
  req.kind = isVnl ? brisca::StreamKind::kVnl : isP2P ? brisca::StreamKind::kP2P : brisca::StreamKind::kRtsp;
  req.streamId = id;
  req.entry = entry.get();
  std::unique_ptr<CStreamer> client = m_factory(req);
  if (!client) {
    BSC_LOG(this, m.noClient);
    return BRISCA_ADD_NO_MEMORY_CLIENT;
  }
  client->SetOwner(this);

  entry->pVideoOutputRingBuffer = MakeRing(m_addFaults.videoRing, url + " video");
  if (!entry->pVideoOutputRingBuffer) {
    BSC_LOG(this, m.noVideoRing);
    return m.codeVideoRing;
  }
  entry->pAudioOutputRingBuffer = MakeRing(m_addFaults.audioRing, url + " audio");
  if (!entry->pAudioOutputRingBuffer) {
    BSC_LOG(this, m.noAudioRing);
    return m.codeAudioRing;
  }
  if (client->Start(0) != 0) {
    BSC_LOG(this, m.noThread);
    return m.codeThread;
  }
  entry->pStreamer = std::move(client);
  {
    std::lock_guard<std::recursive_mutex> g(m_csEntryList);
    brisca::entry_list::Append(m_pEntryList, entry.release());
  }
  return static_cast<LONG>(id);
}

HRESULT CBriscaCtrl::Add(BSTR pUrl, BSTR pUser, BSTR pPassword, LONG* pStreamID) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pStreamID) return E_POINTER;
    *pStreamID = AddStream(kAddTraits, pUrl, pUser, pPassword, nullptr, 0);
    BSC_LOG(this, "end add\n");
    return S_OK;
  });
}

HRESULT CBriscaCtrl::AddEx(BSTR pUrl, BSTR pUser, BSTR pPassword, LONG RTPOverRTSP, LONG* pStreamID) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pStreamID) return E_POINTER;
    *pStreamID = AddStream(kAddExTraits, pUrl, pUser, pPassword, nullptr, RTPOverRTSP);
    BSC_LOG(this, "AddEx end,return value=%d...", *pStreamID);
    return S_OK;
  });
}

HRESULT CBriscaCtrl::AddEx2(BSTR pUrl, BSTR pUser, BSTR pPassword, BSTR pVendorId, LONG RTPOverRTSP,
                            LONG* pStreamID) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pStreamID) return E_POINTER;
    *pStreamID = AddStream(kAddEx2Traits, pUrl, pUser, pPassword, pVendorId, RTPOverRTSP);
    BSC_LOG(this, "AddEx2 end,return value=%d...", *pStreamID);
    return S_OK;
  });
}

HRESULT CBriscaCtrl::AddRemote(BSTR strSerialNumber, USHORT usPort, BSTR strStreamName, BSTR strUsername,
                               BSTR strPassword, LONG RTPOverRTSP, LONG* pStreamID) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pStreamID) return E_POINTER;
    StartWatchdog(false);
    const std::string serial = Upper(brisca::BstrToUtf8(strSerialNumber));
    const brisca::Bstr serialText(serial);
    const brisca::Bstr nameText(brisca::BstrView(strStreamName));
    {
      std::lock_guard<std::recursive_mutex> g(m_csEntryList);
      for (BRISCA_ENTRY* e = m_pEntryList; e; e = e->pNext) {
        if (!e->bstrSerialNumber.get()) continue;
        if (e->bstrSerialNumber.view() == serialText.view() && e->bstrStreamName.view() == nameText.view()) {
          BSC_LOG(this, "serialnumber or streamname exist, return -1\n");
          *pStreamID = BRISCA_ADD_DUPLICATE;
          return S_OK;
        }
      }
    }
    std::unique_ptr<BRISCA_ENTRY> entry(m_addFaults.entry ? nullptr : new (std::nothrow) BRISCA_ENTRY());
    if (!entry) {
      BSC_LOG(this, "memory is not enough while new BRISCA_ENTRY return -2\n");
      *pStreamID = BRISCA_ADD_NO_MEMORY_ENTRY;
      return S_OK;
    }
    entry->bstrSerialNumber = serialText;
    entry->usAgentPort = usPort;
    entry->bstrStreamName = nameText;
    entry->bstrUser = brisca::Bstr(brisca::BstrView(strUsername));
    entry->bstrPassword = brisca::Bstr(brisca::BstrView(strPassword));
    entry->nRTPOverRTSP = static_cast<uint32_t>(RTPOverRTSP);

    const uint32_t id = NewStreamId(0x6FFFFFFF);
    BSC_LOG(this, "CBriscaCtrl::AddRemote():[%s] return StreamID=%08x,%d\n", serial.c_str(), id, id);
    brisca::StreamClientRequest req;
    req.kind = brisca::StreamKind::kRtsp;
    req.streamId = id;
    req.entry = entry.get();
    req.remote = true;
    req.agentSerialNumber = serial;
    req.agentPort = usPort;
    req.agentStreamName = nameText.utf8();
    req.user = brisca::BstrToUtf8(strUsername);
    req.password = brisca::BstrToUtf8(strPassword);
    req.rtpOverRtsp = RTPOverRTSP;
    std::unique_ptr<CStreamer> client = m_factory(req);
    if (!client) {
      BSC_LOG(this, "memory is not enough while new CRtspStream return -3\n");
      *pStreamID = BRISCA_ADD_NO_MEMORY_CLIENT;
      return S_OK;
    }
    client->SetOwner(this);
    entry->pVideoOutputRingBuffer = MakeRing(m_addFaults.videoRing, serial + " video");
    entry->pAudioOutputRingBuffer = MakeRing(m_addFaults.audioRing, serial + " audio");
    if (!entry->pVideoOutputRingBuffer || !entry->pAudioOutputRingBuffer) {
      BSC_LOG(this, "pEntry->pVideoOutputRingBuffer==NULL || pEntry->pAudioOutputRingBuffer==NULL!!!!!!\n");
      *pStreamID = BRISCA_ADD_NO_RING;
      return S_OK;
    }
    if (client->Start(0) != 0) {
      BSC_LOG(this, "AddRemote(): StartThread failed.\n");
      *pStreamID = BRISCA_ADD_NO_THREAD;
      return S_OK;
    }
    entry->pStreamer = std::move(client);
    {
      std::lock_guard<std::recursive_mutex> g(m_csEntryList);
      brisca::entry_list::Append(m_pEntryList, entry.release());
    }
    *pStreamID = static_cast<LONG>(id);
    return S_OK;
  });
}

#pragma GCC diagnostic pop
