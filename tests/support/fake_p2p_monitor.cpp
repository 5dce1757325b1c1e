#include "tests/support/fake_p2p_monitor.h"

#include <chrono>
#include <cstring>

#include "tests/support/fake_vendor_device.h"

namespace brisca::test {
namespace {

constexpr uint32_t kInstId = 0x00030007;
constexpr uint32_t kSessBase = 0x00010000;

FakeP2PMonitor* g_current = nullptr;
std::mutex g_currentLock;

FakeP2PMonitor* Current() {
  // The lock covers only the pointer and is released before the call is forwarded, so the fake
  // must outlive any call still running in it.
  std::lock_guard<std::mutex> g(g_currentLock);
  return g_current;
}

}  // namespace

FakeP2PMonitor::FakeP2PMonitor(FakeP2PScript script) : script_(std::move(script)) {
  std::lock_guard<std::mutex> g(g_currentLock);
  // The newest fake takes over all calls.
  g_current = this;
}

FakeP2PMonitor::~FakeP2PMonitor() {
  std::lock_guard<std::mutex> g(g_currentLock);
  // Destroying an older fake must not disconnect a newer one that has already taken its place.
  if (g_current == this) g_current = nullptr;
}

// The table holds plain function pointers with no room for an object, which is why the C functions
// look up the current fake.
const P2PMonitorApi& FakeP2PMonitor::Api() {
  static const P2PMonitorApi api = {CInitialize, CCleanup, COpen, CClose, CEvent, CRead, CWrite, CInfo};
  return api;
}

int32_t FakeP2PMonitor::CInitialize(uint32_t* i, uint32_t m, const char* u, const char* p, const char* s,
                                    const char* l, const MV_INIT_PARAM* param, MV_LOG_OUTPUT log) {
  FakeP2PMonitor* f = Current();
  return f ? f->Initialize(i, m, u, p, s, l, param, log) : MV_ERROR_SYSTEM;
}
void FakeP2PMonitor::CCleanup(uint32_t i) {
  if (FakeP2PMonitor* f = Current()) f->Cleanup(i);
}
int32_t FakeP2PMonitor::COpen(uint32_t i, const char* c, uint32_t* s) {
  FakeP2PMonitor* f = Current();
  return f ? f->Open(i, c, s) : MV_ERROR_BADPARAM;
}
void FakeP2PMonitor::CClose(uint32_t i, uint32_t s) {
  if (FakeP2PMonitor* f = Current()) f->Close(i, s);
}
int32_t FakeP2PMonitor::CEvent(uint32_t i, uint32_t* s, uint32_t* e, uint32_t* p, uint32_t t) {
  FakeP2PMonitor* f = Current();
  return f ? f->WaitEvent(i, s, e, p, t) : MV_ERROR_BADPARAM;
}
int32_t FakeP2PMonitor::CRead(uint32_t i, uint32_t s, uint8_t* b, uint32_t n, uint32_t* p) {
  FakeP2PMonitor* f = Current();
  return f ? f->Read(i, s, b, n, p) : MV_ERROR_BADPARAM;
}
int32_t FakeP2PMonitor::CWrite(uint32_t i, uint32_t s, const uint8_t* d, uint32_t n, uint32_t p) {
  FakeP2PMonitor* f = Current();
  return f ? f->Write(i, s, d, n, p) : MV_ERROR_BADPARAM;
}
int32_t FakeP2PMonitor::CInfo(uint32_t i, uint32_t s, MV_INFO* info) {
  FakeP2PMonitor* f = Current();
  return f ? f->Info(i, s, info) : MV_ERROR_BADPARAM;
}

int32_t FakeP2PMonitor::Initialize(uint32_t* inst, uint32_t mode, const char* user, const char* pass,
                                   const char* server, const char* list, const MV_INIT_PARAM* param,
                                   MV_LOG_OUTPUT log) {
  std::lock_guard<std::mutex> g(lock_);
  if (!inst || mode > MV_MODE_CAMERA || !user || !pass || !server || !list || !param) return MV_ERROR_BADPARAM;
  inits_.push_back({mode, user, pass, server, list, *param, log != nullptr});
  changed_.notify_all();
  if (script_.initResult != 0) return script_.initResult;
  instId_ = kInstId;
  *inst = instId_;
  for (uint32_t p = 0; p < 4; ++p) messageMax_[p] = mvMessageMax(*param, p);
  if (script_.loginEvent) events_.push_back({0, MV_EVENT_LOGIN});
  return 0;
}

void FakeP2PMonitor::Cleanup(uint32_t inst) {
  std::lock_guard<std::mutex> g(lock_);
  // The test for 0 matters when nothing is initialized: an inst of 0 would otherwise match.
  if (inst != instId_ || instId_ == 0) return;
  ++cleanups_;
  // Zero marks the instance as gone and makes a WaitEvent blocked in another thread return
  // MV_ERROR_INIT. Recorded packets and counters stay for the test.
  instId_ = 0;
  open_ = false;
  events_.clear();
  toClient_.clear();
  changed_.notify_all();
}

int32_t FakeP2PMonitor::Open(uint32_t inst, const char* camera, uint32_t* sess) {
  std::lock_guard<std::mutex> g(lock_);
  if (inst != instId_ || instId_ == 0 || !camera || !sess) return MV_ERROR_BADPARAM;
  ++opens_;
  // Opening again while a session is open counts as an open but returns the same session, with no
  // second connect event.
  if (!open_) {
    // A new session: a fresh device stream in both directions.
    open_ = true;
    ++sessions_;
    // Each session gets its own id, 0x00010001 and then 0x00020001, so calls with an old id fail
    // with MV_ERROR_BADSESSID once a new session exists.
    sessId_ = kSessBase * static_cast<uint32_t>(sessions_) + 1;
    // Half a packet left from the last session would otherwise be joined to the first bytes of
    // this one.
    inbox_.Clear();
    toClient_.clear();
    nextPart_ = Part::kMagic;
    if (script_.connectOnOpen) events_.push_back({sessId_, MV_EVENT_CONNECT});
  }
  *sess = sessId_;
  changed_.notify_all();
  return 0;
}

void FakeP2PMonitor::Close(uint32_t inst, uint32_t sess) {
  std::lock_guard<std::mutex> g(lock_);
  if (inst != instId_ || instId_ == 0 || !open_ || sess != sessId_) return;
  ++closes_;
  open_ = false;
  toClient_.clear();
  // Events of the closed session must not reach the client any more; those with session 0, such as
  // the login, stay queued.
  std::erase_if(events_, [](const Event& e) { return e.session != 0; });
  changed_.notify_all();
}

int32_t FakeP2PMonitor::WaitEvent(uint32_t inst, uint32_t* sess, uint32_t* event, uint32_t* prio,
                                  uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  if (!sess || !event || !prio) return MV_ERROR_BADPARAM;
  if (inst != instId_ || instId_ == 0) return MV_ERROR_BADPARAM;
  // Cleanup counts as ready too, or a client waiting without a limit would never return.
  const auto ready = [&] { return instId_ == 0 || !events_.empty() || (open_ && !toClient_.empty()); };
  // A timeout of 0 means waiting without a limit, not polling.
  if (timeoutMs == 0)
    changed_.wait(g, ready);
  else if (!changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready))
    return MV_ERROR_TIMEOUT;
  if (instId_ == 0) return MV_ERROR_INIT;
  // Posted events go ahead of data, so a connect is seen before the first read, and a posted close
  // overtakes answers still queued.
  if (!events_.empty()) {
    const Event e = events_.front();
    events_.pop_front();
    // For an event without a session the caller's session variable is left as it was.
    if (e.session) *sess = e.session;
    *event = e.event;
    return 0;
  }
  *sess = sessId_;
  *event = MV_EVENT_READ;
  *prio = 0;
  // Nothing is removed here, so the read event repeats until Read has emptied the queue.
  return 0;
}

int32_t FakeP2PMonitor::Read(uint32_t inst, uint32_t sess, uint8_t* buf, uint32_t len, uint32_t* prio) {
  std::lock_guard<std::mutex> g(lock_);
  if (inst != instId_ || instId_ == 0 || !buf || len == 0 || !prio) return MV_ERROR_BADPARAM;
  if (sess != sessId_) return MV_ERROR_BADSESSID;
  if (!open_) return MV_ERROR_NOCONNECT;
  if (toClient_.empty()) return MV_ERROR_NODATA;
  const std::string& m = toClient_.front();
  // The message stays queued, so the client can try again with a larger buffer. Read hands over
  // one whole message per call and never joins two.
  if (m.size() > len) return MV_ERROR_BUFSMALL;
  std::memcpy(buf, m.data(), m.size());
  // The size is taken before pop_front, which destroys the string m refers to.
  const auto n = static_cast<int32_t>(m.size());
  toClient_.pop_front();
  *prio = 0;
  return n;
}

int32_t FakeP2PMonitor::Write(uint32_t inst, uint32_t sess, const uint8_t* data, uint32_t len, uint32_t prio) {
  std::lock_guard<std::mutex> g(lock_);
  if (inst != instId_ || instId_ == 0 || !data || len == 0 || prio >= 4 || len > messageMax_[prio])
    return MV_ERROR_BADPARAM;
  if (sess != sessId_) return MV_ERROR_BADSESSID;
  if (!open_) return MV_ERROR_NOCONNECT;
  if (failArmed_ && failPart_ == nextPart_) {
    failArmed_ = false;
    return failCode_;
  }
  inbox_.Append(std::string_view(reinterpret_cast<const char*>(data), len));
  nextPart_ = nextPart_ == Part::kMagic ? Part::kLength : nextPart_ == Part::kLength ? Part::kBody : Part::kMagic;
  ParseInboxLocked();
  changed_.notify_all();
  return static_cast<int32_t>(len);
}

int32_t FakeP2PMonitor::Info(uint32_t inst, uint32_t sess, MV_INFO* info) {
  std::lock_guard<std::mutex> g(lock_);
  if (inst != instId_ || instId_ == 0 || !info) return MV_ERROR_BADPARAM;
  // Session 0 is accepted as well and gets the same scripted info.
  if (sess != 0 && sess != sessId_) return MV_ERROR_SYSTEM;
  *info = script_.info;
  return 0;
}

// The caller holds lock_. One write may complete no packet or several, so this loops until the
// splitter has none left.
void FakeP2PMonitor::ParseInboxLocked() {
  std::string body;
  while (inbox_.Next(&body)) {
    packets_.push_back({sessions_, body, VnlAttr(body, "Msg_type"), VnlAttr(body, "Msg_code")});
    // The reference into packets_ stays valid because answering adds nothing to that list.
    AnswerLocked(packets_.back());
  }
}

void FakeP2PMonitor::AnswerLocked(const FakeP2PPacket& p) {
  for (const std::string& answer : VnlAnswers(script_, p.body)) SendPacketLocked(answer, script_.splitReplies);
}

void FakeP2PMonitor::SendPacketLocked(const std::string& body, bool split) {
  if (!open_) return;
  const std::string packet = VnlLinkPacket(body);
  // Split, a 10-byte body arrives as messages of 4, 4 and 10 bytes, so the client has to put
  // header and body together itself. An empty body adds no third message, for which Read would
  // return 0.
  if (split) {
    toClient_.push_back(packet.substr(0, 4));
    toClient_.push_back(packet.substr(4, 4));
    if (!body.empty()) toClient_.push_back(body);
  } else {
    toClient_.push_back(packet);
  }
  changed_.notify_all();
}

void FakeP2PMonitor::SetScript(const FakeP2PScript& script) {
  std::lock_guard<std::mutex> g(lock_);
  // Answers already queued keep the old script; initResult and loginEvent matter only at the next
  // Initialize.
  script_ = script;
}

void FakeP2PMonitor::Send(const std::string& bytes) {
  std::lock_guard<std::mutex> g(lock_);
  // The bytes go out as one message with no header added, which lets a test send broken or joined
  // packets. Without an open session they are dropped.
  if (open_) toClient_.push_back(bytes);
  changed_.notify_all();
}

void FakeP2PMonitor::SendPacket(const std::string& body) {
  std::lock_guard<std::mutex> g(lock_);
  // Always split, whatever splitReplies says.
  SendPacketLocked(body, true);
}

void FakeP2PMonitor::PostEvent(uint32_t event) {
  std::lock_guard<std::mutex> g(lock_);
  // Events numbered from MV_EVENT_LOGIN up concern the server connection; they carry session 0 and
  // so survive a Close.
  const bool sessionEvent = event < MV_EVENT_LOGIN;
  events_.push_back({sessionEvent ? sessId_ : 0, event});
  changed_.notify_all();
}

void FakeP2PMonitor::FailNextWrite(Part part, int32_t code) {
  std::lock_guard<std::mutex> g(lock_);
  // Only one failure can be armed; a new one replaces it.
  failArmed_ = true;
  failPart_ = part;
  failCode_ = code;
}

std::vector<FakeP2PPacket> FakeP2PMonitor::Packets() {
  std::lock_guard<std::mutex> g(lock_);
  return packets_;
}
std::vector<FakeP2PInit> FakeP2PMonitor::Inits() {
  std::lock_guard<std::mutex> g(lock_);
  return inits_;
}
int FakeP2PMonitor::Opens() {
  std::lock_guard<std::mutex> g(lock_);
  return opens_;
}
int FakeP2PMonitor::Closes() {
  std::lock_guard<std::mutex> g(lock_);
  return closes_;
}
int FakeP2PMonitor::Cleanups() {
  std::lock_guard<std::mutex> g(lock_);
  return cleanups_;
}
bool FakeP2PMonitor::SessionOpen() {
  std::lock_guard<std::mutex> g(lock_);
  return open_;
}
size_t FakeP2PMonitor::PendingBytes() {
  std::lock_guard<std::mutex> g(lock_);
  return inbox_.Pending();
}

size_t FakeP2PMonitor::QueuedToClient() {
  std::lock_guard<std::mutex> g(lock_);
  return toClient_.size();
}

// The condition is checked with lock_ free, as it usually calls methods here that take the lock
// themselves. It is tried once more after the deadline, so a change at the last moment still
// counts.
bool FakeP2PMonitor::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    std::unique_lock<std::mutex> g(lock_);
    // Waits at most 20 ms at a time, because a change may fall between the check and the wait, and
    // some changes, such as a Read emptying the queue, wake nobody.
    if (changed_.wait_until(g, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= end) {
      g.unlock();
      return pred();
    }
  }
}

size_t FakeP2PMonitor::CountCode(const std::string& code) {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (const FakeP2PPacket& p : packets_)
    if (p.code == code) ++n;
  return n;
}

bool FakeP2PMonitor::WaitForCode(const std::string& code, size_t count, int timeoutMs) {
  // Counts packets of all sessions since the fake was made, so after a reconnect count must
  // include the earlier ones.
  return WaitFor([&] { return CountCode(code) >= count; }, timeoutMs);
}

}  // namespace brisca::test
