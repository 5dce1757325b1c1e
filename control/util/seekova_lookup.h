// The vendor dynamic-DNS lookup: an HTTP GET to "www.<domain minus first label>" that
// answers a device's address between <body> and </body>.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Asked between waits; true ends the lookup with no address.
using ResolveStopCheck = std::function<bool()>;

// Stream-thread variant. 1 with the dotted address in *ip, else 0.
int32_t seekova_get_ip(const char* domain, std::string* ip, const void* logObj = nullptr,
                       const ResolveStopCheck& stop = {});
// Add-time variant (the host's thread; no stop check, same bound).
int32_t seekova_get_ip_at_add(const char* domain, std::string* ip, const void* logObj = nullptr);

namespace brisca {

inline constexpr size_t kDdnsAnswerBytes = 8192;  // receive buffer; at most 8191 bytes of answer
inline constexpr size_t kDdnsIpPortMax = 255;

// What the lookup reads from an answer.
struct DdnsAnswer {
  bool hasBody = false;        // "<body>" and a later "</body>" (any case)
  bool notRegistered = false;  // "no:" somewhere after "<body>"
  std::string_view bodyStart;  // the answer from "<body>" on
  std::string ipPort;          // body text from its first to its last digit
  std::string ip;              // the dotted IPv4 address before ':', or empty
};
DdnsAnswer ParseDdnsAnswer(std::string_view answer);

// "www" followed by domain from its first '.' on; empty when domain has no '.'.
std::string DdnsServerName(std::string_view domain);
// The whole GET request for domain, sent to the server at serverIp.
std::string BuildDdnsRequest(std::string_view domain, std::string_view serverIp);

}  // namespace brisca
