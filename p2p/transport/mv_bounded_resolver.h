// Host-name look-ups through c-ares: the system's resolver configuration (or
// the name servers given), a bound on every look-up and a stop check between
// short waits. The engine's names and the control's go through it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct MvBoundedLookup {
  // "host:port" entries separated by ','; empty: the system's resolver configuration.
  std::string servers;
  int32_t boundMs = 4000;      // a look-up ends after this long
  int32_t sliceMs = 100;       // longest wait between two stop checks
  std::function<bool()> stop;  // true ends the look-up
};

// The first address of name in family AF_INET (4 bytes into addr) or AF_INET6
// (16 bytes), network order. False when there is none, when the bound passed
// or the stop check said so.
bool mvResolveBounded(const std::string& name, int family, const MvBoundedLookup& lookup, uint8_t addr[16]);

// The name servers and bound of the engine's own look-ups (mvDomainToAddr);
// the stop check is the caller's.
void mvSetEngineLookup(const MvBoundedLookup& lookup);
MvBoundedLookup mvEngineLookup();
