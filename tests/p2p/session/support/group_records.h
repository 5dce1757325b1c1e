// Request records of the group class, built for tests.
#pragma once
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "p2p/session/mv_class_group.h"

namespace sessiontest {

// A member-list request: action, then {name, flags} entries.
inline std::vector<uint8_t> MemberListRecord(uint16_t action,
                                             const std::vector<std::pair<std::string, uint32_t>>& entries) {
  std::vector<uint8_t> rec(sizeof(MV_GROUP_MEMBERLIST_HEAD) + sizeof(MV_GROUP_MEMBER_ENTRY) * entries.size());
  const MV_GROUP_MEMBERLIST_HEAD head{action, static_cast<uint16_t>(entries.size())};
  std::memcpy(rec.data(), &head, sizeof(head));
  for (size_t i = 0; i < entries.size(); ++i) {
    MV_GROUP_MEMBER_ENTRY e{};
    std::strncpy(e.Name, entries[i].first.c_str(), sizeof(e.Name) - 1);
    e.Flags = entries[i].second;
    std::memcpy(rec.data() + sizeof(head) + i * sizeof(e), &e, sizeof(e));
  }
  return rec;
}

}  // namespace sessiontest
