// Base of every engine thread. A derived class supplies Run and makes it
// return (by its own stop flag and event) before calling Wait. The two message
// lists are the derived class's; the base only frees what is left in them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "p2p/transport/mv_list.h"

class CMVThread {
 public:
  // Frees one message node left in a list when the thread object goes.
  using NodeFree = void (*)(MV_LIST_NODE* node);

  // Nodes are freed with std::free unless another function is given.
  explicit CMVThread(NodeFree freeNode = nullptr);
  CMVThread(const CMVThread&) = delete;
  CMVThread& operator=(const CMVThread&) = delete;
  // Frees the nodes left in both lists. A thread still running here is a
  // caller's fault: asserted in debug builds, joined otherwise.
  virtual ~CMVThread();

  // Starts the thread on Run; priority 0 normal, 1 above normal (a request the
  // system may refuse). 1, or 0 when a thread is kept already or none can be made.
  uint32_t Start(uint32_t priority);
  // Waits for the thread to end and forgets it. Nothing without a thread or
  // when called on the thread itself.
  void Wait();

  // The system's id of the running thread; 0 when none.
  uint32_t ThreadId() const { return m_dwThreadId.load(); }
  // True when called on this object's thread.
  bool IsCurrent() const { return m_runId.load() == std::this_thread::get_id(); }

 protected:
  virtual void Run() = 0;

  MV_LIST m_msgList[2];
  std::recursive_mutex m_csMsg;  // guards the two lists

 private:
  static void mvThreadEntry(CMVThread* self, uint32_t priority);

  std::thread m_hThread;
  std::atomic<uint32_t> m_dwThreadId{0};
  std::atomic<std::thread::id> m_runId{};
  NodeFree m_freeNode;
};
