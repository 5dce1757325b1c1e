#include "p2p/session/mv_login_throttle.h"

#include <algorithm>

CMVLoginThrottle::SourceState* CMVLoginThrottle::Find(const Source& source, uint64_t nowMs) {
  auto it = m_sources.find(source);
  if (it == m_sources.end()) return nullptr;
  if (nowMs - it->second.lastMs >= kForgetMs) {
    m_sources.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool CMVLoginThrottle::MayCheck(const Source& source, const std::string& user, uint64_t nowMs) {
  const SourceState* s = Find(source, nowMs);
  if (s == nullptr) return true;  // no failures: answered at once
  if (s->failures >= kFreeFailures) {
    const uint32_t doublings = std::min<uint32_t>(s->failures - kFreeFailures, 16);
    const uint64_t wait = std::min<uint64_t>(1000ull << doublings, kMaxWaitMs);
    if (nowMs - s->lastMs < wait) return false;
  }
  auto u = m_users.find(user);
  return u == m_users.end() || u->second.second != nowMs / 1000 || u->second.failures < kUserFailuresPerSec;
}

void CMVLoginThrottle::Failed(const Source& source, const std::string& user, uint64_t nowMs) {
  SourceState* s = Find(source, nowMs);
  if (s == nullptr) {
    if (m_sources.size() >= kSources) {
      m_sources.erase(std::min_element(m_sources.begin(), m_sources.end(), [](const auto& a, const auto& b) {
        return a.second.lastMs < b.second.lastMs;
      }));
    }
    s = &m_sources[source];
  }
  ++s->failures;
  s->lastMs = nowMs;
  if (user.empty()) return;
  auto u = m_users.find(user);
  if (u == m_users.end()) {
    if (m_users.size() >= kUsers) m_users.erase(m_users.begin());
    u = m_users.emplace(user, UserState{}).first;
  }
  if (u->second.second != nowMs / 1000) u->second = UserState{nowMs / 1000, 0};
  ++u->second.failures;
}

void CMVLoginThrottle::Succeeded(const Source& source) { m_sources.erase(source); }
