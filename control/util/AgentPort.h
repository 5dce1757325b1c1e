// Requests to the local relay agent: open a local TCP port leading to a remote device, and
// release it. One UDP datagram to the agent on 127.0.0.1; each call has its own socket.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

// The request and the agent's reply, zero-filled; integers little-endian, texts NUL-terminated.
struct AGENT_PORT_REQUEST {
  uint8_t ucCommand;      // 1 open a port, 3 release a port
  uint8_t ucReserved1;    // 1
  uint8_t ucReserved2;    // 1
  uint8_t ucReserved3;    // 0
  uint16_t usLocalPort;   // 0 in a request; in the reply the port leading to the device
  uint16_t usRemotePort;  // the device's port (open only)
  char szSerialNumber[32];
  char szUser[32];       // open only
  char szPassword[108];  // open only
};
static_assert(std::endian::native == std::endian::little, "the datagram's integers are little-endian");
static_assert(sizeof(AGENT_PORT_REQUEST) == 180);
static_assert(offsetof(AGENT_PORT_REQUEST, ucCommand) == 0);
static_assert(offsetof(AGENT_PORT_REQUEST, ucReserved1) == 1);
static_assert(offsetof(AGENT_PORT_REQUEST, ucReserved2) == 2);
static_assert(offsetof(AGENT_PORT_REQUEST, ucReserved3) == 3);
static_assert(offsetof(AGENT_PORT_REQUEST, usLocalPort) == 4);
static_assert(offsetof(AGENT_PORT_REQUEST, usRemotePort) == 6);
static_assert(offsetof(AGENT_PORT_REQUEST, szSerialNumber) == 8);
static_assert(offsetof(AGENT_PORT_REQUEST, szUser) == 40);
static_assert(offsetof(AGENT_PORT_REQUEST, szPassword) == 72);

inline constexpr uint8_t kAgentOpenPort = 1;
inline constexpr uint8_t kAgentReleasePort = 3;

struct AgentPortSettings {
  uint16_t agentPort = 9988;     // UDP port of the agent on 127.0.0.1
  int32_t replyTimeoutMs = 500;  // wait for the agent's answer to an open
};
void SetAgentPortSettings(const AgentPortSettings& settings);
AgentPortSettings GetAgentPortSettings();

// What one datagram received while waiting for the agent's answer to an open says.
enum class AgentReply {
  kOtherSender,  // not from the agent's address and port: dropped, the wait goes on
  kBadLength,    // from the agent, but not one whole reply
  kPort,         // the agent's reply; *port is its local port
};
// datagram holds the first min(length, 180) bytes of a datagram of length bytes from from.
struct sockaddr_in;
AgentReply ReadAgentReply(const uint8_t* datagram, size_t length, const sockaddr_in& from, size_t fromLength,
                          uint16_t agentPort, uint16_t* port);

// The local port the agent opened for the device, or 0. Texts longer than their fields are cut.
uint16_t OpenAgentPort(const char* serialNumber, const char* user, const char* password, uint16_t port,
                       const void* logObj = nullptr);
// 1 when the whole release request was sent (no reply is awaited), else 0.
int16_t CloseAgentPort(const char* serialNumber, const void* logObj = nullptr);
