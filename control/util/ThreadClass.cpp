/*
 * Runs a subclass's Thread() on its own OS thread and tracks its life in m_nRun, m_nStop and
 * m_nExited. Start resets these and creates the thread; ThreadEntry runs the body and sets
 * m_nExited when it is over. Stopping is cooperative: Kill raises the request and may wait on
 * m_stateCv for the exit. m_startLock is taken before m_stateLock, never while m_stateLock is
 * held, and Join comes after the exit has been seen.
 */
#include "control/util/ThreadClass.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <system_error>

#include "control/util/debug_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// 1 second and 500 microseconds give 10000000 + 5000 = 10005000 units.
uint64_t To100ns(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 10000000u + static_cast<uint64_t>(tv.tv_usec) * 10u;
}

// Kernel and user CPU time of the calling thread, in 100-nanosecond units.
void ThreadTimes(uint64_t* kernel, uint64_t* user) {
  rusage ru{};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) {
    *kernel = *user = 0;
    return;
  }
  *kernel = To100ns(ru.ru_stime);
  *user = To100ns(ru.ru_utime);
}

}  // namespace

CThreadClass::~CThreadClass() {
  if (m_nExited.load() == 0) {
    std::unique_lock<std::mutex> lock(m_stateLock);
    m_nStop = 1;
    m_nRun = 0;
    m_stateCv.notify_all();
    // On the worker itself this wait could never end, because only its return to ThreadEntry sets
    // m_nExited; Join then detaches it.
    if (!OnOwnThread()) WaitExitedLocked(lock);
  }
  Join();
}

int32_t CThreadClass::SetName(const char* name) {
  std::lock_guard<std::mutex> lock(m_nameLock);
  size_t n = 0;
  // A null name leaves n at 0 and so stores an empty name.
  if (name) {
    while (n < kNameSize - 1 && name[n] != '\0') ++n;
    std::memcpy(m_szName, name, n);
  }
  m_szName[n] = '\0';
  return static_cast<int32_t>(n);
}

std::string CThreadClass::GetName() const {
  std::lock_guard<std::mutex> lock(m_nameLock);
  return m_szName;
}

int32_t CThreadClass::IsRunning() { return RunningLocked() ? 1 : 0; }

int32_t CThreadClass::IsExited() { return static_cast<int32_t>(m_nExited.load()); }

int32_t CThreadClass::Stop() { return Kill(0); }

int32_t CThreadClass::Thread() { return -1; }

int32_t CThreadClass::GetState() { return m_nState.load(); }

bool CThreadClass::OnOwnThread() const { return m_workerId.load() == std::this_thread::get_id(); }

void CThreadClass::WaitExitedLocked(std::unique_lock<std::mutex>& lock) {
  while (m_nExited.load() == 0) {
    // The wait releases m_stateLock, which ThreadEntry needs to report the exit.
    if (m_stateCv.wait_for(lock, std::chrono::milliseconds(kKillRepeatMs), [this] { return m_nExited.load() != 0; }))
      break;
    // The body may have cleared the word meanwhile: ask again.
    m_nStop = 1;
    m_nRun = 0;
  }
}

void CThreadClass::Join() {
  // A new thread takes m_startLock before anything else, so joining one that has not got past that
  // point would deadlock. Callers therefore wait for m_nExited first. A thread cannot join itself,
  // hence the detach.
  std::lock_guard<std::mutex> lock(m_startLock);
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

int32_t CThreadClass::Kill(int32_t timeoutMs) {
  if (m_nExited.load() != 0) return 0;
  std::unique_lock<std::mutex> lock(m_stateLock);
  m_nStop = 1;
  m_nRun = 0;
  m_stateCv.notify_all();
  // The worker gets 0 for any time-out, since it cannot wait for its own end.
  if (timeoutMs == 0 || OnOwnThread()) return 0;

  if (timeoutMs > 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_nExited.load() == 0 && Clock::now() < deadline) {
      // Waits in short steps so that the request can be raised again between them: a time-out of
      // 25 ms is waited as about 10, 10 and 5 ms.
      const auto step = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(kKillRepeatMs));
      if (m_stateCv.wait_for(lock, step, [this] { return m_nExited.load() != 0; })) break;
      m_nStop = 1;
      m_nRun = 0;
    }
    if (m_nExited.load() == 0) {
      // The lock is let go while logging so that the worker can report its exit meanwhile.
      lock.unlock();
      BSC_LOG(this, "%s::Kill() Exit Thread Error,Call TerminateThread,m_critical=lc:%d,th:%lu!", GetName().c_str(),
              m_critical.LockCount(), m_critical.OwningThread());
      lock.lock();
    }
  }
  WaitExitedLocked(lock);
  lock.unlock();
  Join();
  return 1;
}

int CThreadClass::LaunchThread(size_t) {
  try {
    m_thread = std::thread([this] { TheThread(this); });
  } catch (const std::system_error& e) {
    // An error value of 0 would look like success to Start, so EAGAIN stands in for it.
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  return 0;
}

int32_t CThreadClass::Start(uint32_t stackSize) {
  if (RunningLocked() || OnOwnThread()) {
    m_nState = 0;
    BSC_LOG(this, "%s::Start thread is running!", GetName().c_str());
    return -1;
  }
  // Stop clears m_nRun at once, so a body that is still finishing passes the check above. It must
  // end before the flags are reset, or it would take the new run's flags for its own.
  Kill(-1);
  Join();

  std::lock_guard<std::mutex> start(m_startLock);
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_nRun = 1;
    m_nStop = 0;
    m_nExited = 0;
    m_bStartedLatch = false;
  }
  int err = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    err = LaunchThread(stackSize);
    if (err == 0) return 0;
  }
  BSC_LOG(this, "%s::Create thread Error,code=%d!", GetName().c_str(), err);
  // No thread will report an exit now, so the flags go back to the stopped state and waiters are
  // woken.
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_nRun = 0;
  m_nStop = 1;
  m_nExited = 1;
  m_stateCv.notify_all();
  return -2;
}

int32_t CThreadClass::TheThread(CThreadClass* self) {
  if (!self) {
    BSC_LOG(nullptr, "Create Thread Error,RTPRecvThread not find in TheThread!");
    return -1;
  }
  self->ThreadEntry();
  return 0;
}

// Taking m_startLock holds the new thread back until Start has stored it in m_thread and returned,
// so the body cannot meet a half-assigned handle.
int32_t CThreadClass::ThreadEntry() {
  { std::lock_guard<std::mutex> start(m_startLock); }
  m_workerId = std::this_thread::get_id();
  const std::string name = GetName();
  // Linux allows 16 bytes for a thread name with its NUL and refuses a longer one, so the name is
  // cut to 15.
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ThreadTimes(&m_startKernel100ns, &m_startUser100ns);

  const int32_t result = Thread();

  // Must run on the worker, whose own CPU times are read, and before m_nExited is set, while the
  // object surely exists.
  ShowThreadTime();
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_nStop = 1;
  m_nRun = 0;
  m_workerId = std::thread::id();
  m_nExited = 1;  // last: the owner may free the object from here on
  m_stateCv.notify_all();
  return result;
}

void CThreadClass::ShowThreadTime() {
  uint64_t kernel = 0, user = 0;
  ThreadTimes(&kernel, &user);
  BSC_LOG(this, "%s kerneltime=%" PRIu64 ",usertime=%" PRIu64 "!", GetName().c_str(), kernel - m_startKernel100ns,
          user - m_startUser100ns);
}

int32_t CThreadClass::WaitExit(int32_t timeoutMs, int32_t stepMs) {
  // A step of 0 or less would make the loop below spin without sleeping.
  if (stepMs < 1) stepMs = 1;
  const auto start = Clock::now();
  int64_t elapsed = 0;
  std::unique_lock<std::mutex> lock(m_stateLock);
  while (RunningLocked()) {
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (elapsed > timeoutMs) break;
    m_stateCv.wait_for(lock, std::chrono::milliseconds(stepMs), [this] { return !RunningLocked(); });
  }
  return elapsed >= timeoutMs ? 1 : 0;
}

int32_t CThreadClass::WaitStarted(int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_stateLock);
  if (!RunningLocked()) return -1;
  // SetStarted notifies only when it finds -1, so this is set before the wait releases
  // m_stateLock. If the latch is already set, the wait ends at once.
  m_nState = -1;
  auto done = [this] { return m_bStartedLatch || !RunningLocked(); };
  if (timeoutMs > 0)
    m_stateCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
  else
    m_stateCv.wait(lock, done);
  if (!m_bStartedLatch) return -2;
  m_nState = 1;
  return 0;
}

int32_t CThreadClass::SetStarted() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  // The latch lasts until the next Start, so a WaitStarted that comes later still succeeds.
  m_bStartedLatch = true;
  if (m_nState.load() != -1) return 1;
  m_nState = 1;
  m_stateCv.notify_all();
  return 0;
}
