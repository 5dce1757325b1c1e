#include "p2p/transport/mv_sender_budget.h"

#include "p2p/transport/mv_handle.h"

CMVSenderBudget::CMVSenderBudget(uint32_t perSender, uint32_t ceiling)
    : m_perSender(perSender),
      m_ceiling(ceiling),
      m_salt((static_cast<uint64_t>(mvRandU32()) << 32 | mvRandU32()) | 1) {}

CMVSenderBudget::Slot& CMVSenderBudget::SlotOf(const MV_ADDR& from, uint32_t second) {
  if (m_slots.empty()) m_slots.resize(kSlots);
  uint64_t h = m_salt;
  for (uint32_t w : from.ip) h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  h = (h ^ from.port) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  const uint64_t key = h | 1;  // 0 marks a slot never used
  Slot* first = nullptr;
  for (uint32_t i = 0; i < kProbes; ++i) {
    Slot& s = m_slots[(h + i) % kSlots];
    if (s.key == key || s.key == 0 || s.second != second) {
      if (s.key == key && s.second == second) return s;
      s = Slot{key, second, 0};
      return s;
    }
    if (first == nullptr) first = &s;
  }
  return *first;  // shared with the sender that holds it this second
}

bool CMVSenderBudget::Take(const MV_ADDR& from, uint32_t second, bool known) {
  if (second != m_second) {
    m_second = second;
    m_total = 0;
  }
  Slot& slot = SlotOf(from, second);
  if (slot.count >= m_perSender) return false;
  if (!known && m_total >= m_ceiling) return false;
  ++slot.count;
  ++m_total;
  return true;
}
