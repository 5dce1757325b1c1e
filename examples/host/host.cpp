// A complete small host of the control: it creates the control, advises an event sink, adds
// one stream, reads its frames with their flags and times, then stops and releases it all.
//
//   brisca-example-host URL [SECONDS [USER PASSWORD]]
//
// The module must be registered first (brisca-regsvr /usr/local/lib/libbrisca.so.1). Exits 0
// when the stream delivered a video key frame within SECONDS (default 5), else 1.
#include <poll.h>

#include <brisca/BriscaCtrl_i.h>
#include <brisca/BriscaEventSink.h>
#include <brisca/BriscaEvents.h>
#include <brisca/BriscaResults.h>
#include <brisca/MediaConfig.h>
#include <brisca/com/bstr.h>
#include <brisca/com/runtime.h>
#include <brisca/window.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using brisca::Bstr;
using brisca::ComPtr;
using Clock = std::chrono::steady_clock;

bool Check(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  std::fprintf(stderr, "%s failed: HRESULT 0x%08X\n", what, static_cast<unsigned>(hr));
  return false;
}

double WallClockMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Called on this thread while it dispatches its messages; pData is valid only during the call.
class Sink : public CBriscaEventSink {
 public:
  void NetworkEvent(LONG streamId, LONG eventId, BSTR text, BYTE*) override {
    std::printf("event stream=%d id=%d text=\"%s\"\n", streamId, eventId, brisca::BstrToUtf8(text).c_str());
  }
  void MediaRecv(LONG streamId, LONG type, BYTE* data, LONG size) override {
    if (type == MEDIA_TYPE_VIDEO_CONFIG && size == static_cast<LONG>(sizeof(MEDIA_CONFIG_VIDEO))) {
      MEDIA_CONFIG_VIDEO v;
      std::memcpy(&v, data, sizeof v);
      std::printf("media stream=%d video codec=%.*s size=%ux%u\n", streamId, static_cast<int>(sizeof v.szCodecName),
                  v.szCodecName, v.nWidth, v.nHeight);
    } else if (type == MEDIA_TYPE_AUDIO_CONFIG && size == static_cast<LONG>(sizeof(MEDIA_CONFIG_AUDIO))) {
      MEDIA_CONFIG_AUDIO a;
      std::memcpy(&a, data, sizeof a);
      std::printf("media stream=%d audio codec=%.*s rate=%u channels=%u\n", streamId,
                  static_cast<int>(sizeof a.szCodecName), a.szCodecName, a.nSampleRate, a.nChannels);
    }
  }
};

struct Counts {
  long frames = 0;
  long keys = 0;
};

// Copies out every frame queued for the reader. False on a result no host should see.
bool ReadFrames(IBriscaCtrl* ctrl, LONG id, LONG reader, bool video, std::vector<BYTE>& buf, Counts& n) {
  for (;;) {
    BRISCA_FRAME_EXTRA extra{};
    LONG size = static_cast<LONG>(buf.size()), extraSize = sizeof extra, r = 0;
    auto* x = reinterpret_cast<BYTE*>(&extra);
    const HRESULT hr = video ? ctrl->ReadOneVideoFrame(id, reader, buf.data(), &size, x, &extraSize, &r)
                             : ctrl->ReadOneAudioFrame(id, reader, buf.data(), &size, x, &extraSize, &r);
    if (!Check(hr, video ? "ReadOneVideoFrame" : "ReadOneAudioFrame")) return false;
    if (r == BRISCA_READ_NO_FRAME) return true;
    if (r == BRISCA_READ_FRAME_TOO_BIG) {  // size holds what the frame needs; it stays queued
      buf.resize(static_cast<size_t>(size));
      continue;
    }
    if (r != 0) {
      std::fprintf(stderr, "read: result %d\n", r);
      return false;
    }
    const bool key = extra.nFlag == BRISCA_FRAME_FLAG_KEY;
    if (n.frames < 5 || (video && key && n.keys < 3))
      std::printf("%s frame bytes=%d key=%d time=%.0f ms (%+.0f ms from this host's clock)\n", video ? "video" : "audio",
                  size, key, extra.dTimestamp, extra.dTimestamp - WallClockMs());
    ++n.frames;
    n.keys += key;
  }
}

int Run(const char* url, long seconds, const char* user, const char* password) {
  ComPtr<IBriscaCtrl> ctrl;
  if (!Check(CoCreateInstance(CLSID_BriscaCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IBriscaCtrl, ctrl.put_void()),
             "CoCreateInstance")) {
    std::fprintf(stderr, "is the module registered? brisca-regsvr PREFIX/lib/libbrisca.so.1\n");
    return 1;
  }
  ComPtr<IConnectionPointContainer> cpc;
  ComPtr<IConnectionPoint> cp;
  if (!Check(ctrl->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), "QueryInterface") ||
      !Check(cpc->FindConnectionPoint(DIID__IBriscaCtrlEvents, cp.put()), "FindConnectionPoint"))
    return 1;
  ComPtr<Sink> sink = ComPtr<Sink>::Attach(new Sink);  // the sink is born with one reference
  DWORD cookie = 0;
  if (!Check(cp->Advise(sink.get(), &cookie), "Advise")) return 1;

  int status = 1;
  const Bstr bUrl(url), bUser(user), bPassword(password);
  LONG id = 0, r = 0;
  const LONG reader = 1;  // any id but 0
  if (!bUrl.get() || !bUser.get() || !bPassword.get()) {
    std::fprintf(stderr, "out of memory\n");
  } else if (!Check(ctrl->AddEx(bUrl.get(), bUser.get(), bPassword.get(), 1, &id), "AddEx")) {
  } else if (id <= 0) {
    std::fprintf(stderr, "AddEx refused the URL: %d%s\n", id, id == BRISCA_ADD_DUPLICATE ? " (already added)" : "");
  } else if (!Check(ctrl->RegisterReader(id, reader, &r), "RegisterReader") || r != 0) {
    std::fprintf(stderr, "RegisterReader: %d\n", r);
  } else {
    std::printf("added stream=%d\n", id);
    std::vector<BYTE> buf(256 * 1024);
    Counts video, audio;
    bool ok = true;
    const int fd = GetQueueEventFd();
    for (const auto end = Clock::now() + std::chrono::seconds(seconds); ok && Clock::now() < end;) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 40);  // wakes for events; 40 ms reads a 25 fps stream once a frame
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      ok = ReadFrames(ctrl.get(), id, reader, true, buf, video) && ReadFrames(ctrl.get(), id, reader, false, buf, audio);
    }
    std::printf("summary stream=%d video=%ld key=%ld audio=%ld\n", id, video.frames, video.keys, audio.frames);
    status = ok && video.keys > 0 ? 0 : 1;
    if (!Check(ctrl->UnregisterReader(id, reader, &r), "UnregisterReader")) status = 1;
  }
  if (id > 0 && (!Check(ctrl->Delete(id, &r), "Delete") || r != 0)) status = 1;
  MSG msg;  // the stream's last events ("Closed")
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  if (!Check(cp->Unadvise(cookie), "Unadvise")) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: brisca-example-host URL [SECONDS [USER PASSWORD]]\n");
    return 2;
  }
  char* end = nullptr;
  const long seconds = argc >= 3 ? std::strtol(argv[2], &end, 10) : 5;
  if ((end && *end) || seconds <= 0 || seconds > 86400) {
    std::fprintf(stderr, "SECONDS must be a positive number\n");
    return 2;
  }
  if (!Check(CoInitialize(nullptr), "CoInitialize")) return 1;
  const int status = Run(argv[1], seconds, argc == 5 ? argv[3] : "", argc == 5 ? argv[4] : "");
  CoUninitialize();
  return status;
}
