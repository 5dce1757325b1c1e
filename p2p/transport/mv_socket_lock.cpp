/*
 * Wraps the futex calls of the dispatch event; Sleep returns at once unless the word still holds
 * kSleeping.
 */
#include "p2p/transport/mv_socket_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

void CMVDispEvent::Sleep() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_state), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
}

void CMVDispEvent::Wake() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
