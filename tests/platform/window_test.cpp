/*
 * Exercises windows and their message queue: creation, posts across threads, timers, quit and
 * destruction. A Recorder serves as the window procedure and logs each message number with its
 * WPARAM, while Pump moves messages from the calling thread's queue into it. The tests compare
 * that log with what was posted, and poll the queue's descriptor to see whether messages wait.
 */
#include "platform/window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace {

// The procedure from proc captures this, so the Recorder must outlive the window that calls it.
struct Recorder {
  std::vector<std::pair<UINT, WPARAM>> seen;
  WindowProc proc() {
    return [this](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
      seen.emplace_back(m, w);
      return 0;
    };
  }
};

void Pump() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

TEST(Window, PostsFromOtherThreadsArriveInOrderOnTheOwner) {
  Recorder r;
  HWND w = CreateWindowEx(0, u"t", WS_POPUP, 0, 0, 100, 100, nullptr, r.proc());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(r.seen.size(), 1u);  // WM_CREATE
  const int fd = GetQueueEventFd();
  pollfd p{fd, POLLIN, 0};
  // WM_CREATE went straight to the procedure, so nothing is queued and the descriptor is not
  // readable.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread t([&] {
    for (WPARAM i = 0; i < 100; ++i) ASSERT_TRUE(PostMessage(w, WM_USER + 1, i, 0));
  });
  t.join();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  Pump();
  // Emptying the queue must clear the descriptor again, or a loop polling it would spin.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ASSERT_EQ(r.seen.size(), 101u);
  // Entry 0 is WM_CREATE, so posted message i sits at i + 1.
  for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(r.seen[i + 1], std::make_pair(WM_USER + 1, i));
  EXPECT_TRUE(DestroyWindow(w));
}

TEST(Window, DestroyDropsQueuedMessagesAndLaterPostsFail) {
  Recorder r;
  HWND w = CreateWindowEx(0, u"t", WS_POPUP, 0, 0, 100, 100, nullptr, r.proc());
  ASSERT_TRUE(PostMessage(w, WM_USER, 1, 0));
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, w, WM_USER, WM_USER, PM_NOREMOVE));
  std::thread other([&] { EXPECT_FALSE(DestroyWindow(w)); });  // only the owner destroys
  other.join();
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_EQ(r.seen.back().first, WM_DESTROY);
  EXPECT_FALSE(IsWindow(w));
  // PM_NOREMOVE left the WM_USER message queued, so destroying the window has to discard it.
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessage(w, WM_USER, 2, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(w));
}

TEST(Window, GetMessageTimersAndQuit) {
  Recorder r;
  HWND w = CreateWindowEx(0, u"t", WS_POPUP, 0, 0, 100, 100, nullptr, r.proc());
  EXPECT_EQ(SetTimer(w, 42, 10, nullptr), 42u);
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), 1);  // blocks until the timer is due
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, 42u);
  EXPECT_TRUE(KillTimer(w, 42));
  EXPECT_FALSE(KillTimer(w, 42));
  EXPECT_FALSE(WaitMessageTimeout(20));
  PostQuitMessage(3);
  EXPECT_TRUE(WaitMessageTimeout(0));
  // WM_QUIT makes GetMessage return 0, with the exit code in wParam.
  EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.wParam, 3u);
  DestroyWindow(w);
}

TEST(Window, ForcedCreationFailure) {
  brisca::FailNextWindowCreation(1816);
  EXPECT_EQ(CreateWindowEx(0, u"t", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 1816u);
  // The forced failure is used up by one call, so this creation succeeds.
  HWND w = CreateWindowEx(0, u"found", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr);
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(FindWindow(nullptr, u"found"), w);
  DestroyWindow(w);
}

}  // namespace
