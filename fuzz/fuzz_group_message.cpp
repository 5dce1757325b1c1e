// Group messages as a peer's session delivers them to a group object: the
// four methods into a master (windowed, forwarding, hashed, designated peer)
// and a member whose home peer is the sender, any sub flags and payload.
// Input: byte 0 picks the receiving side, byte 1 the method, byte 2 the sub
// flags; the rest is the payload.
#include <cstddef>
#include <cstdint>

#include "fuzz/fabric_pair.h"
#include "p2p/session/mv_class_group.h"

namespace {

// a holds the master's group object, b the member's.
struct Rig : fuzzrig::Pair {
  Rig() : Pair("master", 1, 0, "member", 1, 0) {
    master = a.node->AddObject("grp", MV_CLASS_GROUP, 0,
                               MV_GROUP_MASTER | MV_GROUP_DESIGNATED | MV_GROUP_WINDOWED | MV_GROUP_FORWARD |
                                   MV_GROUP_NOTIFY | MV_GROUP_HASHED);
    member = b.node->AddObject("grp", MV_CLASS_GROUP, peerAtB, MV_GROUP_DESIGNATED | MV_GROUP_NOTIFY);
    {
      std::lock_guard<std::recursive_mutex> lock(a.node->Lock());
      a.node->RemoteIdSet(master, member, peerAtA);
    }
    {
      std::lock_guard<std::recursive_mutex> lock(b.node->Lock());
      b.node->RemoteIdSet(member, master, peerAtB);
    }
    Settle();
  }
  uint32_t master = 0, member = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 3 || size > 32768) return 0;
  const bool toMaster = (data[0] & 1) == 0;
  MV_SOCK_IO io{};
  io.uMethod = static_cast<uint16_t>(data[1] % 4);
  io.usSub = data[2] & 3;
  io.ulObject = toMaster ? rig->master : rig->member;
  io.uSize = static_cast<uint32_t>(size - 3);
  io.pData = const_cast<uint8_t*>(data + 3);
  if (io.uSize != 0) {
    if (toMaster) {
      fuzzrig::Pair::Send(rig->b, rig->sockB, &io);
    } else {
      fuzzrig::Pair::Send(rig->a, rig->sockA, &io);
    }
  }
  rig->Settle();
  return 0;
}
