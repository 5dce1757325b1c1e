/*
 * Gives threads a message queue and keeps a process-wide table from handles to windows. A window
 * is tied to the queue of the thread that created it: posts go through the table to that queue,
 * and the owning thread takes them out with PeekMessage or GetMessage and passes them to the
 * window procedure with DispatchMessage. Timers are kept as due times in the queue and become
 * WM_TIMER messages when the thread looks. Where both locks are held, the table lock is taken
 * before the queue lock.
 */
#include "platform/window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tick.h"

namespace {

thread_local DWORD t_lastError = 0;
// One-shot error code for the next window creation; 0 means none.
std::atomic<DWORD> g_failNextCreate{0};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT period;
  uint64_t due;
};

// One per thread that has created a window.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::vector<Timer> timers;
  // Lets a poll loop notice posted messages; timers don't signal it. Stays -1 if eventfd fails,
  // and the condition variable still works.
  int efd = -1;

  Queue() { efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~Queue() {
    if (efd >= 0) ::close(efd);
  }
  void Signal() {
    if (efd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    }
    cv.notify_all();
  }
  void DrainFdIfEmpty() {  // caller holds mu
    // One read resets the counter however many posts raised it, so it must wait until the last
    // message is gone. EFD_NONBLOCK keeps a read at zero from blocking with mu held.
    if (posted.empty() && efd >= 0) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
    }
  }
};

struct Window {
  uintptr_t id;
  std::u16string title;
  WindowProc proc;
  // Weak, so a window doesn't keep the queue of a finished thread alive.
  std::weak_ptr<Queue> queue;
};

struct Windows {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Window>> byId;
  uintptr_t next = 0x10000;
};

Windows& Wins() {
  static Windows w;
  return w;
}

std::shared_ptr<Queue>& ThreadQueue() {
  thread_local std::shared_ptr<Queue> q;
  if (!q) q = std::make_shared<Queue>();
  return q;
}

std::shared_ptr<Window> Find(HWND h) {
  Windows& w = Wins();
  std::lock_guard<std::mutex> g(w.mu);
  auto it = w.byId.find(reinterpret_cast<uintptr_t>(h));
  return it == w.byId.end() ? nullptr : it->second;
}

// A null hWnd matches everything and lo = hi = 0 means no range. Messages with a null hwnd don't
// match a window filter.
bool Matches(const MSG& m, HWND hWnd, UINT lo, UINT hi) {
  if (hWnd && m.hwnd != hWnd) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes the first matching posted message, else a due timer. Caller holds q.mu.
bool Take(Queue& q, MSG* out, HWND hWnd, UINT lo, UINT hi, bool remove) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!Matches(*it, hWnd, lo, hi)) continue;
    *out = *it;
    if (remove) {
      q.posted.erase(it);
      q.DrainFdIfEmpty();
    }
    return true;
  }
  const uint64_t now = brisca::GetTickCount64();
  for (auto& t : q.timers) {
    MSG m{t.hwnd, WM_TIMER, t.id, 0, static_cast<DWORD>(now), {0, 0}};
    if (t.due > now || !Matches(m, hWnd, lo, hi)) continue;
    *out = m;
    // Counts from now, so missed periods merge into one message: with period 100 and due 1000,
    // taking it at 1350 sets the next to 1450.
    if (remove) t.due = now + t.period;
    return true;
  }
  return false;
}

uint64_t NextTimerDue(const Queue& q) {
  uint64_t due = UINT64_MAX;
  for (const auto& t : q.timers) due = std::min(due, t.due);
  return due;
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD err) { t_lastError = err; }

HWND CreateWindowEx(DWORD, const char16_t* lpWindowName, DWORD, int, int, int, int, HWND, WindowProc proc) {
  // exchange clears the code in the same step, so just one creation fails even with several
  // threads.
  if (const DWORD err = g_failNextCreate.exchange(0)) {
    SetLastError(err);
    return nullptr;
  }
  auto win = std::make_shared<Window>();
  win->title = lpWindowName ? lpWindowName : u"";
  win->proc = std::move(proc);
  win->queue = ThreadQueue();
  {
    Windows& w = Wins();
    std::lock_guard<std::mutex> g(w.mu);
    win->id = w.next++;
    w.byId[win->id] = win;
  }
  HWND h = reinterpret_cast<HWND>(win->id);
  // Runs after the table entry exists and with no lock held, so the procedure can already use its
  // handle, post to it or set timers.
  if (win->proc) win->proc(h, WM_CREATE, 0, 0);
  SetLastError(0);
  return h;
}

BOOL DestroyWindow(HWND hWnd) {
  std::shared_ptr<Window> win = Find(hWnd);
  if (!win) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto q = win->queue.lock();
  // Only the creating thread may destroy a window. The check also rules out a null q below.
  if (q != ThreadQueue()) {
    SetLastError(ERROR_ACCESS_DENIED_WINDOW);
    return 0;
  }
  // The handle is still valid during WM_DESTROY; it leaves the table afterwards.
  if (win->proc) win->proc(hWnd, WM_DESTROY, 0, 0);
  {
    Windows& w = Wins();
    std::lock_guard<std::mutex> g(w.mu);
    w.byId.erase(win->id);
  }
  {
    std::lock_guard<std::mutex> g(q->mu);
    // Posts can't reach the window once it has left the table, so this clears the last of its
    // messages.
    std::erase_if(q->posted, [&](const MSG& m) { return m.hwnd == hWnd; });
    std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hWnd; });
    q->DrainFdIfEmpty();
  }
  return 1;
}

BOOL IsWindow(HWND hWnd) { return Find(hWnd) != nullptr; }

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The window table lock is held while queueing, so a post never lands after DestroyWindow.
  Windows& w = Wins();
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(w.mu);
    auto it = w.byId.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == w.byId.end() || !(q = it->second->queue.lock())) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    std::lock_guard<std::mutex> gq(q->mu);
    q->posted.push_back(MSG{hWnd, Msg, wParam, lParam, brisca::GetTickCount(), {0, 0}});
  }
  q->Signal();
  return 1;
}

void PostQuitMessage(int nExitCode) {
  auto& q = ThreadQueue();
  {
    std::lock_guard<std::mutex> g(q->mu);
    q->posted.push_back(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0, brisca::GetTickCount(), {0, 0}});
  }
  q->Signal();
}

BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi, UINT wRemoveMsg) {
  if (!lpMsg) return 0;
  auto& q = ThreadQueue();
  std::lock_guard<std::mutex> g(q->mu);
  return Take(*q, lpMsg, hWnd, lo, hi, (wRemoveMsg & PM_REMOVE) != 0) ? 1 : 0;
}

BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi) {
  if (!lpMsg) return -1;
  auto& q = ThreadQueue();
  std::unique_lock<std::mutex> g(q->mu);
  for (;;) {
    // WM_QUIT fills *lpMsg too, but returns 0 to end the caller's loop.
    if (Take(*q, lpMsg, hWnd, lo, hi, true)) return lpMsg->message == WM_QUIT ? 0 : 1;
    const uint64_t due = NextTimerDue(*q);
    if (due == UINT64_MAX) {
      q->cv.wait(g);
    } else {
      const uint64_t now = brisca::GetTickCount64();
      if (due > now) q->cv.wait_for(g, std::chrono::milliseconds(due - now));
    }
  }
}

// Waits for a posted message or due timer without taking it; 0 means the time ran out.
BOOL WaitMessageTimeout(DWORD timeoutMs) {
  auto& q = ThreadQueue();
  std::unique_lock<std::mutex> g(q->mu);
  const uint64_t end = brisca::GetTickCount64() + timeoutMs;
  for (;;) {
    const uint64_t now = brisca::GetTickCount64();
    if (!q->posted.empty() || NextTimerDue(*q) <= now) return 1;
    if (now >= end) return 0;
    // Both times lie after now, so the difference can't wrap. At 5000 with a 200 ms timeout and a
    // timer due at 5050, it waits 50 ms and then checks again.
    q->cv.wait_for(g, std::chrono::milliseconds(std::min(end, NextTimerDue(*q)) - now));
  }
}

LRESULT DispatchMessage(const MSG* lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) return 0;
  // The shared_ptr keeps the window and its procedure alive even if the procedure destroys the
  // window.
  std::shared_ptr<Window> win = Find(lpMsg->hwnd);
  if (!win || !win->proc) return 0;
  return win->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, void*) {
  std::shared_ptr<Window> win = Find(hWnd);
  if (!win) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto q = win->queue.lock();
  if (!q) return 0;
  // Periods below 10 ms are raised to 10, so a period of 0 can't leave a timer permanently due.
  const UINT period = uElapse < 10 ? 10 : uElapse;
  {
    std::lock_guard<std::mutex> g(q->mu);
    bool found = false;
    // Setting an existing id again restarts that timer instead of adding a second.
    for (auto& t : q->timers)
      if (t.hwnd == hWnd && t.id == nIDEvent) {
        t.period = period;
        t.due = brisca::GetTickCount64() + period;
        found = true;
      }
    if (!found) q->timers.push_back(Timer{hWnd, nIDEvent, period, brisca::GetTickCount64() + period});
  }
  // Wakes a waiting owner so it works out its wait again with the new due time.
  q->cv.notify_all();
  return nIDEvent ? nIDEvent : 1;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  std::shared_ptr<Window> win = Find(hWnd);
  if (!win) return 0;
  auto q = win->queue.lock();
  if (!q) return 0;
  std::lock_guard<std::mutex> g(q->mu);
  const size_t n = std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
  return n ? 1 : 0;
}

// Handles grow with each creation and the map is sorted, so the oldest match wins. A null title
// matches the first window.
HWND FindWindow(const char16_t*, const char16_t* lpWindowName) {
  Windows& w = Wins();
  std::lock_guard<std::mutex> g(w.mu);
  for (const auto& [id, win] : w.byId)
    if (!lpWindowName || win->title == lpWindowName) return reinterpret_cast<HWND>(id);
  return nullptr;
}

// The descriptor belongs to the calling thread's queue, which closes it on destruction.
int GetQueueEventFd() { return ThreadQueue()->efd; }

namespace brisca {
void FailNextWindowCreation(DWORD err) { g_failNextCreate.store(err); }
int CountWindows() {
  Windows& w = Wins();
  std::lock_guard<std::mutex> g(w.mu);
  return static_cast<int>(w.byId.size());
}
}  // namespace brisca
