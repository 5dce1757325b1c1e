// The one resolver of the control's host-name look-ups: the system's resolver configuration
// (or the name servers given), a bound on every look-up and a stop check between short waits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace brisca {

struct BoundedLookup {
  // "host:port" entries separated by ','; empty: the system's resolver configuration.
  std::string servers;
  int32_t boundMs = 4000;  // a look-up ends after this long
  int32_t sliceMs = 100;   // longest wait between two stop checks
  std::function<bool()> stop;  // true ends the look-up
};

// The first IPv4 address of name in dotted form. False when there is none, when the bound
// passed or the stop check said so. A dotted address is given back as it is.
bool ResolveIpv4Bounded(const std::string& name, const BoundedLookup& lookup, std::string* ipv4);

}  // namespace brisca
