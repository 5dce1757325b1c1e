#include "control/util/resolve_settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "control/util/LockedSetting.h"

#include <mutex>

namespace brisca {

namespace {

LockedSetting<ResolveSettings>& Settings() {
  static LockedSetting<ResolveSettings> settings;
  return settings;
}

bool SystemResolve(const std::string& name, std::string* ipv4) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    *ipv4 = text;
    found = true;
    break;
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

void SetResolveSettings(const ResolveSettings& settings) { Settings().Set(settings); }

ResolveSettings GetResolveSettings() { return Settings().Get(); }

bool ResolveFirstIpv4(const ResolveSettings& settings, const std::string& name, std::string* ipv4) {
  ipv4->clear();
  if (settings.resolver) return settings.resolver(name, ipv4);
  return SystemResolve(name, ipv4);
}

}  // namespace brisca
