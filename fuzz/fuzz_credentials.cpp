// The P2P server's credentials file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/session/mv_server_app.h"

// Parses the input as credentials and aborts if users come back along with a nonzero bad.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t bad = 0;
  const auto users = mvParseCredentials(std::string(reinterpret_cast<const char*>(data), size), &bad);
  if (bad != 0 && !users.empty()) std::abort();
  for (const auto& u : users) {
    // A user and a password each hold 1 to 127 bytes.
    if (u.user.empty() || u.pass.empty() || u.user.size() >= 128 || u.pass.size() >= 128) std::abort();
  }
  return 0;
}
