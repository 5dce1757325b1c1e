// A lock that owns its critical section, and the scope guard that holds it.
#pragma once
#include <memory>

#include "control/util/CriticalSection.h"

class CLock {
 public:
  CLock() : m_section(std::make_unique<CCriticalSection>()) {}
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

  CCriticalSection* Section() const { return m_section.get(); }

 private:
  std::unique_ptr<CCriticalSection> m_section;
};

// Enters the lock's section for one scope; a lock without a section is skipped.
class CAutoLock {
 public:
  explicit CAutoLock(CLock& lock) : m_section(lock.Section()) {
    if (m_section) m_section->lock();
  }
  ~CAutoLock() {
    if (m_section) m_section->unlock();
  }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCriticalSection* m_section;
};
