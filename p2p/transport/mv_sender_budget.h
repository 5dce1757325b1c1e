// Answers per second per sender address: a sender beyond its own share gets
// no answer, and all senders together stop at a ceiling that known clients
// pass. The table is fixed (made on first use); a sender that finds no slot
// of its own shares one, and slots are keyed with a random salt, so a
// stranger cannot aim at another sender's slot.
#pragma once
#include <cstdint>
#include <vector>

#include "p2p/transport/mv_addr.h"

class CMVSenderBudget {
 public:
  CMVSenderBudget(uint32_t perSender, uint32_t ceiling);

  // True when an answer to this sender fits this second's budget.
  bool Take(const MV_ADDR& from, uint32_t second, bool known);

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t second = 0;
    uint32_t count = 0;
  };
  static constexpr uint32_t kSlots = 16384;
  static constexpr uint32_t kProbes = 8;
  Slot& SlotOf(const MV_ADDR& from, uint32_t second);

  uint32_t m_perSender;
  uint32_t m_ceiling;
  uint64_t m_salt;
  uint32_t m_second = 0;
  uint32_t m_total = 0;
  std::vector<Slot> m_slots;
};
