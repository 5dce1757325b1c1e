/*
 * Runs a derived class's Run on one std::thread. mvThreadEntry records the thread's ids before
 * Run, and Wait joins and clears them, after which Start may be used again. Start and Wait take no
 * lock, so their callers must serialise them.
 */
#include "p2p/transport/mv_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "platform/mmtimer.h"
#include "platform/msvc_rand.h"

namespace {
void FreeWithStdFree(MV_LIST_NODE* node) { std::free(node); }
}  // namespace

CMVThread::CMVThread(NodeFree freeNode) : m_freeNode(freeNode != nullptr ? freeNode : &FreeWithStdFree) {
  mvListInit(&m_msgList[0]);
  mvListInit(&m_msgList[1]);
}

CMVThread::~CMVThread() {
  if (m_hThread.joinable()) {
    assert(!"CMVThread destroyed while its thread runs");
    // A thread cannot join itself, and destroying a joinable std::thread ends the process, hence
    // the detach.
    if (IsCurrent()) {
      m_hThread.detach();
    } else {
      m_hThread.join();
    }
  }
  std::lock_guard<std::recursive_mutex> guard(m_csMsg);
  for (MV_LIST& list : m_msgList) {
    while (MV_LIST_NODE* node = mvListPopHead(&list)) m_freeNode(node);
  }
  m_dwThreadId = 0;
}

void CMVThread::mvThreadEntry(CMVThread* self, uint32_t priority) {
  // Set by the new thread, so ThreadId may still read 0 just after Start returns.
  self->m_runId = std::this_thread::get_id();
  self->m_dwThreadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  brisca::MsvcSrand(static_cast<uint32_t>(std::time(nullptr)));
  if (priority == 1) brisca::RaiseThreadPriority();
  self->Run();
}

uint32_t CMVThread::Start(uint32_t priority) {
  // Stays joinable after Run has returned, until Wait is called.
  if (m_hThread.joinable()) return 0;
  try {
    m_hThread = std::thread(&CMVThread::mvThreadEntry, this, priority);
  } catch (const std::system_error&) {
    return 0;
  }
  return 1;
}

void CMVThread::Wait() {
  if (!m_hThread.joinable() || IsCurrent()) return;
  m_hThread.join();
  m_dwThreadId = 0;
  m_runId = std::thread::id();
}
