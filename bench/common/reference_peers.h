// The references the transfer benchmarks measure against in the same run:
// ENet's reliable channel over 127.0.0.1 (with the same seeded loss on
// receipt at both hosts) and a plain TCP connection over loopback. Every byte
// is checked against the pattern. enet_initialize must have run.
#pragma once
#include <chrono>
#include <cstdint>

#include "bench/common/transfer.h"

namespace bench {

struct EnetBulk {
  uint32_t msgBytes = 10240;  // at most Pattern::kSpan
  uint32_t inFlight = 1;      // messages queued and not yet acknowledged
  double loss = 0;            // chance of a datagram dropped on receipt, 0..1
  uint64_t total = 0;         // bytes
  uint32_t seed = 0;          // client host seed; the server host uses seed + 1
  std::chrono::seconds limit{60};
};

// Client to server, total bytes in msgBytes packets.
RunResult RunEnet(const EnetBulk& work);

// count round trips of msgBytes: the client sends, the server sends the same
// packet back, the client checks it and sends the next.
EchoResult RunEnetEcho(uint32_t msgBytes, uint32_t count, double loss, uint32_t seed, std::chrono::seconds limit);

// total bytes one way, unbounded and without loss.
RunResult RunTcp(uint64_t total, std::chrono::seconds limit);

}  // namespace bench
