// The local relay agent's reply: any datagram from any sender gives a port only when it is one
// whole reply from the agent's address, and then the port it carries.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/util/AgentPort.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // The first bytes choose the sender and the length the socket reported.
  sockaddr_in from{};
  from.sin_family = data[0] & 1 ? AF_INET : AF_INET6;
  std::memcpy(&from.sin_addr, data + 1, 4);
  if (data[0] & 2) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t senderPort;
  std::memcpy(&senderPort, data + 5, 2);
  from.sin_port = data[0] & 4 ? htons(9988) : senderPort;
  const size_t fromLength = data[0] & 8 ? sizeof from : data[7] % (sizeof from + 1);
  const uint8_t* datagram = data + 8;
  const size_t length = size - 8;

  uint8_t received[sizeof(AGENT_PORT_REQUEST)] = {};
  std::memcpy(received, datagram, length < sizeof received ? length : sizeof received);
  uint16_t port = 0;
  const AgentReply r = ReadAgentReply(received, length, from, fromLength, 9988, &port);
  const bool fromAgent = fromLength >= sizeof from && from.sin_family == AF_INET &&
                         from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(from.sin_port) == 9988;
  if (!fromAgent && r != AgentReply::kOtherSender) std::abort();
  if (fromAgent && (r == AgentReply::kPort) != (length == sizeof(AGENT_PORT_REQUEST))) std::abort();
  if (r == AgentReply::kPort && port != static_cast<uint16_t>(received[4] | received[5] << 8)) std::abort();
  return 0;
}
