// Slows password guessing at a server: a source address that failed five
// times waits before each further attempt (1 s, doubling up to 60 s), and a
// user takes at most a few failed attempts a second from all sources
// together, except from sources without failures, so that a guesser cannot
// lock the real owner out. Both tables are fixed in size.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>

class CMVLoginThrottle {
 public:
  using Source = std::array<uint32_t, 4>;  // the address's IP words

  static constexpr uint32_t kFreeFailures = 5;
  static constexpr uint64_t kMaxWaitMs = 60000;
  static constexpr uint32_t kUserFailuresPerSec = 3;
  static constexpr uint64_t kForgetMs = 15 * 60000;  // a source's failures age out
  static constexpr size_t kSources = 4096;
  static constexpr size_t kUsers = 4096;

  // False when this attempt must not be checked yet.
  bool MayCheck(const Source& source, const std::string& user, uint64_t nowMs);
  // The outcome of a checked attempt; user is empty for an unknown user.
  void Failed(const Source& source, const std::string& user, uint64_t nowMs);
  void Succeeded(const Source& source);

 private:
  struct SourceState {
    uint32_t failures = 0;
    uint64_t lastMs = 0;  // the last failure
  };
  struct UserState {
    uint64_t second = 0;
    uint32_t failures = 0;
  };
  SourceState* Find(const Source& source, uint64_t nowMs);

  std::map<Source, SourceState> m_sources;
  std::map<std::string, UserState> m_users;
};
