// The dynamic-DNS lookup answer: any bytes give an address that is a dotted IPv4 text or none.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/util/seekova_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= brisca::kDdnsAnswerBytes) size = brisca::kDdnsAnswerBytes - 1;  // what one lookup reads
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const brisca::DdnsAnswer a = brisca::ParseDdnsAnswer(text);
  if (a.ipPort.size() > brisca::kDdnsIpPortMax) std::abort();
  if (!a.hasBody && (a.notRegistered || !a.ipPort.empty() || !a.ip.empty())) std::abort();
  if (a.notRegistered && !a.ip.empty()) std::abort();
  if (!a.ip.empty()) {
    in_addr addr{};
    if (inet_pton(AF_INET, a.ip.c_str(), &addr) != 1) std::abort();
    if (a.ipPort.compare(0, a.ip.size() + 1, a.ip + ":") != 0) std::abort();
  }
  const char* end = text.data() + text.size();
  if (!a.bodyStart.empty() && (a.bodyStart.data() < text.data() || a.bodyStart.data() + a.bodyStart.size() != end))
    std::abort();
  return 0;
}
