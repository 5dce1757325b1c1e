// Message windows: a window is a message queue bound to the thread that created it.
// Any thread may post to it; only the owning thread gets, peeks and dispatches.
#pragma once
#include <cstdint>
#include <functional>

#include <brisca/wintypes.h>

struct HWND__;
using HWND = HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr DWORD WS_POPUP = 0x80000000u;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr DWORD ERROR_ACCESS_DENIED_WINDOW = 5;
constexpr DWORD ERROR_TIMEOUT = 1460;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Creates a window owned by the calling thread; null with GetLastError() set on failure.
// The procedure receives WM_CREATE before this returns and WM_DESTROY from DestroyWindow.
HWND CreateWindowEx(DWORD dwExStyle, const char16_t* lpWindowName, DWORD dwStyle, int x, int y, int nWidth, int nHeight,
                    HWND hWndParent, WindowProc proc);
// Owning thread only. Posted messages still queued for the window are dropped.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// Any thread. Fails (FALSE, ERROR_INVALID_WINDOW_HANDLE) once the window is destroyed.
BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT to the calling thread's queue.
void PostQuitMessage(int nExitCode);

// Owning thread: hWnd null means any window of the thread. Filter 0,0 means every message.
// GetMessage blocks and answers 0 for WM_QUIT.
BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
LRESULT DispatchMessage(const MSG* lpMsg);
// Waits until the calling thread's queue has a message or a due timer, at most timeoutMs; TRUE if one is there.
BOOL WaitMessageTimeout(DWORD timeoutMs);

// WM_TIMER every uElapse ms while the owning thread pumps. Answers the id (non-zero) or 0.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, void* lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Window with this title owned by any thread, or null.
HWND FindWindow(const char16_t* lpClassName, const char16_t* lpWindowName);

// A descriptor of the calling thread's queue that polls readable while posted messages wait,
// so a host can drive the queue from its own event loop.
int GetQueueEventFd();

DWORD GetLastError();
void SetLastError(DWORD err);

namespace brisca {
// Makes the next CreateWindowEx on any thread fail with err (tests).
void FailNextWindowCreation(DWORD err);
// Number of windows that exist in the process.
int CountWindows();
}  // namespace brisca
