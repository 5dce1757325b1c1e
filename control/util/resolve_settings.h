// Settings of host-name resolution and the system resolver behind it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace brisca {

// Gives the first IPv4 address of name in dotted form; false when there is none.
using HostResolver = std::function<bool(const std::string& name, std::string* ipv4)>;

struct ResolveSettings {
  // Add time: hosts containing this text are looked up over HTTP. Empty matches no host.
  std::string vendorDomain;
  // Stream thread: hosts containing one of these go to the system resolver, all others to
  // the HTTP lookup. Empty entries match no host.
  std::array<std::string, 2> publicDomains;
  // TCP port of the HTTP lookup server.
  uint16_t lookupPort = 80;
  // Bound of one HTTP lookup, from the connect to the end of the answer.
  int32_t lookupTimeoutMs = 4000;
  // Longest single wait inside a lookup; the stream thread's stop check runs between waits.
  int32_t pollSliceMs = 100;
  // Pause of the add-time lookup between sending the request and reading the answer.
  int32_t addTimePauseMs = 100;
  // Name look-ups: the name servers ("host:port,..."; empty: the system's resolver
  // configuration) and the bound of one look-up.
  std::string nameServers;
  int32_t nameLookupBoundMs = 4000;
  // Replaces the name look-up when set (tests).
  HostResolver resolver;
};

// Process-wide; a lookup works on the copy it takes when it starts.
void SetResolveSettings(const ResolveSettings& settings);
ResolveSettings GetResolveSettings();

// Asked between waits of a look-up; true ends it with no address.
using ResolveStop = std::function<bool()>;

// Every host-name look-up of the control comes here: the settings' resolver, or the bounded
// resolver (IPv4 only), which ends after nameLookupBoundMs or within pollSliceMs of stop.
bool ResolveFirstIpv4(const ResolveSettings& settings, const std::string& name, std::string* ipv4,
                      const ResolveStop& stop = {});

}  // namespace brisca
