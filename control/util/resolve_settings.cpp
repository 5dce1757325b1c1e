/*
 * Keeps one process-wide ResolveSettings and turns a host name into an IPv4 address, through the
 * resolver set there or else through BoundedResolver.
 */
#include "control/util/resolve_settings.h"

#include "control/util/BoundedResolver.h"
#include "control/util/LockedSetting.h"

namespace brisca {

namespace {

LockedSetting<ResolveSettings>& Settings() {
  static LockedSetting<ResolveSettings> settings;
  return settings;
}

}  // namespace

void SetResolveSettings(const ResolveSettings& settings) { Settings().Set(settings); }

ResolveSettings GetResolveSettings() { return Settings().Get(); }

bool ResolveFirstIpv4(const ResolveSettings& settings, const std::string& name, std::string* ipv4,
                      const ResolveStop& stop) {
  ipv4->clear();
  // A set resolver bypasses the name servers, the time bound and the stop check; its result is
  // returned as it is.
  if (settings.resolver) return settings.resolver(name, ipv4);
  BoundedLookup lookup;
  lookup.servers = settings.nameServers;
  lookup.boundMs = settings.nameLookupBoundMs;
  lookup.sliceMs = settings.pollSliceMs;
  lookup.stop = stop;
  return ResolveIpv4Bounded(name, lookup, ipv4);
}

}  // namespace brisca
