// Peer messages as a stranger's session delivers them: every method, both
// sides (a server node and a client node), any sub flags and payload.
// Input: byte 0 picks the receiving side, byte 1 the method, byte 2 the sub
// flags, byte 3 the value; the rest is the payload.
#include <cstddef>
#include <cstdint>

#include "fuzz/fabric_pair.h"
#include "p2p/session/mv_peer_proto.h"

namespace {

// a is the server, b the client.
struct Rig : fuzzrig::Pair {
  Rig() : Pair("srv", 1, 0, "cli", 0, 0x10002) { Settle(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 4 || size > 8192) return 0;
  const bool toServer = (data[0] & 1) == 0;
  MV_SOCK_IO io{};
  io.uMethod = static_cast<uint16_t>(data[1] % 16);
  io.usSub = data[2] & 3;
  io.uValue = data[3];
  io.uSize = static_cast<uint32_t>(size - 4);
  io.pData = const_cast<uint8_t*>(data + 4);
  if (io.uSize != 0) {
    if (toServer) {
      fuzzrig::Pair::Send(rig->b, rig->sockB, &io);
    } else {
      fuzzrig::Pair::Send(rig->a, rig->sockA, &io);
    }
  }
  rig->Settle();
  return 0;
}
