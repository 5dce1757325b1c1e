// The tables of the UDP4 driver's server role: per client public IPv4
// address its NAT per subnet and its public ports, and the external proxy
// table. Used under the driver's lock on the select and timer threads.
#pragma once
#include <cstdint>
#include <deque>
#include <list>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/transport/mv_socket_udp4_packets.h"

constexpr uint32_t MV_UDP4_PXY_NONE = 65535;       // a proxy link without a proxy
constexpr uint32_t MV_UDP4_PXY_DELETED = 0xFFFFFF;  // its proxy entry was deleted

struct MV_UDP4_CLTNAT {
  uint32_t natKeep, natType, symmetRute, sameIp, portStart, portRange;
  uint32_t flags;   // bit 0: the full-cone test was sent
  uint32_t subnet;  // local IPv4 address & 255.255.255.0 (network order)
  uint32_t seenSecond, infoSecond, notifySecond;
};

struct MV_UDP4_CLTPORT {
  uint32_t port;
  uint32_t seenSecond;
  uint32_t zero;
  MV_UDP4_ADDR local;      // the client's own address from its LoopRequest
  bool confirmed = false;  // the client proved it hears this server at this port
};

// Bytes one address sent this server in one second, and what it got back.
struct MV_UDP4_BUDGET {
  uint32_t ip, port, second, recv, sent;
};
constexpr uint32_t MV_UDP4_BUDGET_SLOTS = 4096;

struct MV_UDP4_CLTIP {
  uint32_t ip;
  uint32_t seenSecond;
  uint32_t lastPort;
  uint32_t proxy[3];  // indexes into the external proxy table
  std::list<MV_UDP4_CLTNAT> nats;
  std::list<MV_UDP4_CLTPORT> ports;
  std::list<uint32_t>::iterator order;  // in the client list
};

struct MV_UDP4_EXTPXY {
  MV_UDP4_ADDR addr;  // zero when free
  uint32_t seenSecond;
  bool used;
  std::list<uint32_t>::iterator usedAt;
  std::vector<std::pair<uint32_t, uint32_t>> users;  // (client IPv4, link slot)
};

struct MV_UDP4_SERVER {
  std::unordered_map<uint32_t, MV_UDP4_CLTIP> clients;
  std::list<uint32_t> clientList;  // client IPv4 addresses, oldest first
  std::list<uint32_t>::iterator cursor;  // clientList.end(): none
  std::vector<MV_UDP4_EXTPXY> pxy;
  std::deque<uint32_t> pxyFree;
  std::list<uint32_t> pxyUsed;  // least recently refreshed first
  std::unordered_map<uint64_t, uint32_t> pxyHash;
  uint32_t pxyCount = 0;
  std::minstd_rand rng;
  std::vector<MV_UDP4_BUDGET> budget;  // by address hash; a slot holds one address a second
};
