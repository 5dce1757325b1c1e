/*
 * Holds the process-wide look-up settings and runs look-ups from the copy a caller passes in, so a
 * later Set does not alter one under way.
 */
#include "control/util/resolve_settings.h"

#include "control/util/BoundedResolver.h"
#include "control/util/LockedSetting.h"
#include "p2p/transport/mv_bounded_resolver.h"

namespace brisca {

namespace {

// Built on first use, so static initializers in other files can call it.
LockedSetting<ResolveSettings>& Settings() {
  static LockedSetting<ResolveSettings> settings;
  return settings;
}

}  // namespace

void SetResolveSettings(const ResolveSettings& settings) {
  Settings().Set(settings);
  // The engine's look-ups (relay and server names) use the same servers and bound.
  MvBoundedLookup engine;
  // settings.resolver is not handed on, so it does not replace the engine's look-ups.
  engine.servers = settings.nameServers;
  engine.boundMs = settings.nameLookupBoundMs;
  engine.sliceMs = settings.pollSliceMs;
  mvSetEngineLookup(engine);
}

ResolveSettings GetResolveSettings() { return Settings().Get(); }

bool ResolveFirstIpv4(const ResolveSettings& settings, const std::string& name, std::string* ipv4,
                      const ResolveStop& stop) {
  ipv4->clear();
  // This path ignores the servers, the bound and stop.
  if (settings.resolver) return settings.resolver(name, ipv4);
  BoundedLookup lookup;
  lookup.servers = settings.nameServers;
  lookup.boundMs = settings.nameLookupBoundMs;
  lookup.sliceMs = settings.pollSliceMs;
  lookup.stop = stop;
  return ResolveIpv4Bounded(name, lookup, ipv4);
}

}  // namespace brisca
