// The process-wide table of monitor instances: 256 slots, each with a check
// word renewed when the slot is freed. Every interface call holds a reference
// to its instance while it runs; clean-up waits for the references to end.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "p2p/session/mv_monitor_instance.h"

constexpr uint32_t MONITOR_INSTANCES = 256;

class CMVMonitorList;

// A reference to a live instance; empty for an invalid handle.
class MonitorRef {
 public:
  MonitorRef() = default;
  MonitorRef(CMVMonitorList* list, uint32_t slot, CMVMonitor* mon) : m_list(list), m_slot(slot), m_mon(mon) {}
  MonitorRef(MonitorRef&& o) noexcept : m_list(o.m_list), m_slot(o.m_slot), m_mon(o.m_mon) { o.m_mon = nullptr; }
  MonitorRef(const MonitorRef&) = delete;
  MonitorRef& operator=(const MonitorRef&) = delete;
  MonitorRef& operator=(MonitorRef&&) = delete;
  ~MonitorRef();
  CMVMonitor* operator->() const { return m_mon; }
  explicit operator bool() const { return m_mon != nullptr; }

 private:
  CMVMonitorList* m_list = nullptr;
  uint32_t m_slot = 0;
  CMVMonitor* m_mon = nullptr;
};

class CMVMonitorList {
 public:
  CMVMonitorList();
  ~CMVMonitorList();

  int32_t Initialize(uint32_t mode, const char* user, const char* pass, const char* svrAddr, const char* relayList,
                     const MV_INIT_PARAM* param, uint32_t* instId);
  void Cleanup(uint32_t instId);
  MonitorRef Acquire(uint32_t instId);
  void Release(uint32_t slot);
  uint32_t Count();

 private:
  struct Slot {
    uint16_t check = 0;
    uint16_t issued = 0;  // the word of the last handle given out
    bool used = false;
    bool closing = false;
    uint32_t refs = 0;
    CMVMonitor* mon = nullptr;
  };
  uint32_t PrivInitialize();

  std::mutex m_cs;  // the table lock
  std::condition_variable m_cvRefs;
  Slot m_slots[MONITOR_INSTANCES];
  uint32_t m_freeHead = 0;
  uint32_t m_count = 0;
};

CMVMonitorList& mvMonitorList();
