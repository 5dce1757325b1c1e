#include "tests/support/fake_p2p_device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "p2p/session/mv_monitor.h"
#include "tests/support/fake_vendor_device.h"

namespace brisca::test {
namespace {

constexpr uint32_t kAnySession = 0;
constexpr uint32_t kAnyPrio = 4;
constexpr uint32_t kReplyPrio = 0;
constexpr uint32_t kMediaPrio = 1;
constexpr size_t kMediaBacklog = 100;  // frames held for a slow session before it skips to a key frame

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The engine's lines go to stderr when BRISCA_ENGINE_LOG is set.
void EngineLog(uint32_t, const char* line) {
  if (std::getenv("BRISCA_ENGINE_LOG") != nullptr) std::fprintf(stderr, "%s\n", line);
}

}  // namespace

struct FakeP2PDevice::Session {
  uint32_t id = 0;
  int number = 0;
  VnlPacketSplitter in;
  bool streaming = false;
  bool needKey = true;
  bool sentMedia = false;
  struct Packet {
    std::string bytes;
    bool key = false;  // a video key frame
  };
  std::deque<Packet> out[2];  // replies, media
};

FakeP2PDevice::FakeP2PDevice(FakeP2PDeviceOptions options) : o_(std::move(options)) {
  MV_INIT_PARAM param{};
  param.uBufSize[kMediaPrio] = 2048;
  init_ = mvInitialize(&inst_, MV_MODE_CAMERA, o_.deviceId.c_str(), o_.serverPassword.c_str(), o_.server.c_str(),
                       o_.relayList.c_str(), &param, &EngineLog);
  // If the engine refuses to start there is no thread: InitResult holds the error and WaitLoggedIn
  // runs into its timeout.
  if (init_ == 0) thread_ = std::thread([this] { Run(); });
}

// The thread must be joined before mvCleanup because it uses the instance. It sees stop_ once its
// current round is over.
FakeP2PDevice::~FakeP2PDevice() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (init_ == 0) mvCleanup(inst_);
}

// Called on the device's thread with lock_ free, so the callback may read the counters. The start,
// stop and login lines come before their counter or flag changes, the session open line after.
void FakeP2PDevice::Note(const std::string& line) {
  if (o_.note) o_.note(line);
}

bool FakeP2PDevice::WaitLoggedIn(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return loggedIn_; });
}

int FakeP2PDevice::Sessions() {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_;
}
int FakeP2PDevice::Starts() {
  std::lock_guard<std::mutex> g(lock_);
  return starts_;
}
int FakeP2PDevice::Stops() {
  std::lock_guard<std::mutex> g(lock_);
  return stops_;
}
uint64_t FakeP2PDevice::FramesSent() {
  std::lock_guard<std::mutex> g(lock_);
  return framesSent_;
}

void FakeP2PDevice::WritePacket(Session& s, const std::string& body, uint32_t prio, bool key) {
  s.out[prio == kReplyPrio ? 0 : 1].push_back({VnlLinkPacket(body), key});
  Flush(s, prio);
}

void FakeP2PDevice::Flush(Session& s, uint32_t prio) {
  std::deque<Session::Packet>& q = s.out[prio == kReplyPrio ? 0 : 1];
  while (!q.empty()) {
    const std::string& m = q.front().bytes;
    const int32_t r = mvWrite(inst_, s.id, reinterpret_cast<const uint8_t*>(m.data()), static_cast<uint32_t>(m.size()), prio);
    if (r == MV_ERROR_WOULDBLOCK) return;
    q.pop_front();
    if (r >= 0 || prio == kReplyPrio) continue;
    // A frame that could not go: the frames after it up to the next key frame would not decode.
    while (!q.empty() && !q.front().key) q.pop_front();
    if (q.empty()) s.needKey = true;
  }
}

void FakeP2PDevice::OnRead(Session& s) {
  uint8_t buf[65536];
  for (;;) {
    uint32_t prio = kAnyPrio;
    const int32_t n = mvRead(inst_, s.id, buf, sizeof buf, &prio);
    // One read event may stand for several messages, so reading goes on until the engine reports
    // an error or no more data.
    if (n < 0) break;
    s.in.Append(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
  }
  std::string body;
  // A packet cut across reads stays in the splitter until the rest arrives, perhaps at a later
  // event.
  while (s.in.Next(&body)) {
    const std::string code = VnlAttr(body, "Msg_code");
    const std::vector<std::string> answers = VnlAnswers(o_.answers, body);
    const std::string tag = std::to_string(s.number);
    if (code == "CMD_USER_AUTH") {
      Note("login " + tag + (o_.answers.loginFlag == "0" ? " ok" : " refused") + " user=" +
           VnlAttr(body, "Username"));
    } else if (code == "CMD_STREAM_START" && !answers.empty()) {
      const bool ok = o_.answers.startFlag == "0";
      Note("start " + tag + (ok ? " ok" : " refused"));
      if (ok) {
        s.streaming = true;
        // A repeated start on a running stream also waits for a fresh key frame.
        s.needKey = true;
        std::lock_guard<std::mutex> g(lock_);
        ++starts_;
      }
    } else if (code == "CMD_STREAM_STOP") {
      Note("stop " + tag);
      s.streaming = false;
      std::lock_guard<std::mutex> g(lock_);
      ++stops_;
    }
    // Replies are queued before the frames that follow a start, as SendMedia runs later on this
    // same thread.
    for (const std::string& a : answers) WritePacket(s, a, kReplyPrio);
  }
}

void FakeP2PDevice::SendMedia(const std::vector<VnlSourceFrame>& frames) {
  for (Session& s : live_) {
    if (!s.streaming) continue;
    for (const VnlSourceFrame& f : frames) {
      if (f.kind != 2 && f.kind != 0) s.needKey = false;
      if (s.needKey) continue;  // a session starts, and goes on after a skip, at a key frame
      if (s.out[1].size() > kMediaBacklog) {
        s.out[1].clear();
        s.needKey = true;
        continue;
      }
      if (!s.sentMedia) Note("media " + std::to_string(s.number));
      s.sentMedia = true;
      WritePacket(s, VnlMediaFrame(f.kind, f.timestamp, f.data), kMediaPrio, f.kind != 2 && f.kind != 0);
      std::lock_guard<std::mutex> g(lock_);
      ++framesSent_;
    }
  }
}

void FakeP2PDevice::Run() {
  uint64_t firstStart = 0, nextFrame = NowMs();
  bool stalled = false, dropped = false;
  while (!stop_) {
    bool pending = false;
    for (const Session& s : live_) pending = pending || !s.out[0].empty() || !s.out[1].empty();
    uint32_t sess = kAnySession, event = 0, prio = kAnyPrio;
    // With packets still queued the wait is 5 ms instead of 20, so blocked writes are retried
    // sooner.
    const int32_t r = mvEvent(inst_, &sess, &event, &prio, pending ? 5 : 20);
    if (r == 0) {
      auto it = live_.begin();
      while (it != live_.end() && it->id != sess) ++it;
      if (event == MV_EVENT_LOGIN) {
        Note("logged in");
        std::lock_guard<std::mutex> g(lock_);
        loggedIn_ = true;
        changed_.notify_all();
      } else if (event == MV_EVENT_LOGOUT) {
        Note("server lost");
        std::lock_guard<std::mutex> g(lock_);
        // Open sessions carry on without the server. No wake-up is needed, as WaitLoggedIn waits
        // only for a login.
        loggedIn_ = false;
      } else if (event == MV_EVENT_CONNECT && sess != 0 && it == live_.end()) {
        Session s;
        s.id = sess;
        {
          std::lock_guard<std::mutex> g(lock_);
          s.number = ++sessions_;
        }
        Note("session " + std::to_string(s.number) + " open");
        live_.push_back(std::move(s));
      } else if (event == MV_EVENT_READ && it != live_.end()) {
        OnRead(*it);
      } else if ((event == MV_EVENT_CLOSE || event == MV_EVENT_OFFLINE) && it != live_.end()) {
        Note("session " + std::to_string(it->number) + " closed");
        mvClose(inst_, it->id);
        live_.erase(it);
      }
    }
    const uint64_t now = NowMs();
    // Set once and never reset, so fault times count from the first stream even if that one has
    // ended.
    for (const Session& s : live_)
      if (s.streaming && firstStart == 0) firstStart = now;
    // Before any stream this is -1, which keeps a fault set for 0 ms from firing.
    const int64_t since = firstStart == 0 ? -1 : static_cast<int64_t>(now - firstStart);
    // Sessions opened after the drop are left alone.
    if (!dropped && o_.dropAtMs >= 0 && since >= o_.dropAtMs) {
      dropped = true;
      Note("drop");
      for (const Session& s : live_) mvClose(inst_, s.id);
      live_.clear();
    }
    // The end is exclusive: a stall at 2000 for 500 holds from 2000 to 2499 and ends at 2500.
    const bool stall = o_.stallAtMs >= 0 && since >= o_.stallAtMs && since < o_.stallAtMs + o_.stallForMs;
    if (stall != stalled) {
      stalled = stall;
      Note(stall ? "stall" : "resume");
    }
    for (Session& s : live_) {
      Flush(s, kReplyPrio);
      // Media queued before a stall still go out during it; only new frames are held back.
      Flush(s, kMediaPrio);
      if (stall) s.needKey = true;  // after the hold the media go on at a key frame
    }
    // The engine's waits are coarse: send every interval that has come due.
    if (now > nextFrame + 1000) nextFrame = now;
    // Catches up on missed intervals: with 40 ms steps, nextFrame at 1000 and now at 1090, it
    // sends for 1000, 1040 and 1080 and leaves 1120. The source is asked even during a stall, so
    // its time moves on. intervalMs must be above 0 or the loop wouldn't end.
    for (; now >= nextFrame && o_.source; nextFrame += o_.intervalMs) {
      const std::vector<VnlSourceFrame> frames = o_.source();
      if (!stalled) SendMedia(frames);
    }
  }
}

}  // namespace brisca::test
