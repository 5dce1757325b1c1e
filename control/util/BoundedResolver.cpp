#include "control/util/BoundedResolver.h"

#include <arpa/inet.h>

#include "p2p/transport/mv_bounded_resolver.h"

namespace brisca {

bool ResolveIpv4Bounded(const std::string& name, const BoundedLookup& lookup, std::string* ipv4) {
  ipv4->clear();
  if (name.empty()) return false;
  in_addr dotted{};
  if (inet_pton(AF_INET, name.c_str(), &dotted) == 1) {
    *ipv4 = name;
    return true;
  }
  MvBoundedLookup engine;
  engine.servers = lookup.servers;
  engine.boundMs = lookup.boundMs;
  engine.sliceMs = lookup.sliceMs;
  engine.stop = lookup.stop;
  uint8_t addr[16] = {};
  char text[INET_ADDRSTRLEN] = {};
  if (!mvResolveBounded(name, AF_INET, engine, addr) || inet_ntop(AF_INET, addr, text, sizeof text) == nullptr)
    return false;
  *ipv4 = text;
  return true;
}

}  // namespace brisca
