/*
 * Drops queued audio packets under the queue's lock at destruction and keeps one lazily allocated,
 * uninitialised send buffer for reuse.
 */
#include "control/streams/PTZControlClass.h"

#include <new>

CPTZControlClass::~CPTZControlClass() {
  CAutoLock hold(m_lock);
  m_sendQueue.clear();
}

uint8_t* CPTZControlClass::SendBuffer() {
  if (!m_pSendBuffer) {
    try {
      m_pSendBuffer = std::make_unique_for_overwrite<uint8_t[]>(kSendBufferSize);
    } catch (const std::bad_alloc&) {
      // The pointer stays null, so the next call tries again.
      return nullptr;
    }
  }
  return m_pSendBuffer.get();
}
