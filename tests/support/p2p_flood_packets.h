// The hostile datagrams p2p-flood sends: each kind of traffic an attacker on the same network
// can aim at a P2P server and its clients, built with the engine's own packet writers.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "p2p/transport/mv_addr.h"

namespace brisca::test {

enum class FloodKind {
  Random,       // random bytes
  Mutate,       // valid packets of every action, a few bytes changed
  MainRequest,  // MainRequest (72) records
  InitQuery,    // session InitQuery packets: half-open sessions
  LoopRequest,  // LoopRequests whose NAT information changes every time
  Tunnel,       // DataTunnel headers naming the server, a client or a stranger
  Relay,        // relay headers naming the server, a client or a stranger
  Hole,         // CnntRequest, ExtCnntRequest and ExtHoleRequest with new keys
  Guess,        // logins with wrong passwords
};

const char* FloodKindName(FloodKind kind);
bool ParseFloodKind(const std::string& name, FloodKind* out);
std::vector<FloodKind> AllFloodKinds();

struct FloodTargets {
  MV_ADDR server{};
  std::vector<MV_ADDR> peers;    // the server's clients
  std::vector<MV_ADDR> victims;  // addresses that send nothing; headers and records name them
};

struct FloodDatagram {
  std::vector<uint8_t> bytes;
  MV_ADDR to{};
};

// A well-formed packet of one action (1, 2, 5, 6 session; 64 relay-wrapped; 65..73 control;
// 128..150 driver) from `from`, every address it carries set to `named`.
std::vector<uint8_t> FloodValidPacket(uint8_t action, const MV_ADDR& from, const MV_ADDR& to, const MV_ADDR& named);
// Every action FloodValidPacket builds.
const std::vector<uint8_t>& FloodActions();

class FloodPackets {
 public:
  FloodPackets(FloodKind kind, FloodTargets targets, uint32_t seed);
  // The n-th datagram of this kind that `from` sends.
  void Next(const MV_ADDR& from, uint64_t n, FloodDatagram* out);

 private:
  const MV_ADDR& AnyTarget();
  const MV_ADDR& Peer(uint64_t n) const;
  const MV_ADDR& Victim();

  FloodKind kind_;
  FloodTargets t_;
  std::mt19937 rng_;
};

}  // namespace brisca::test
