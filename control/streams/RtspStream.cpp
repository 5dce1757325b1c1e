#include "control/streams/RtspStream.h"

CRtspStream::~CRtspStream() { Kill(-1); }

int32_t CRtspStream::Thread() {
  SetStarted();
  while (IsRunning()) WaitExit(1000, 100);
  return 0;
}

void CRtspStream::SetAgent(const std::string& serialNumber, uint16_t port, const std::string& streamName) {
  m_strAgentSerialNumber = serialNumber;
  m_strAgentStreamName = streamName;
  m_usAgentPort = port;
}
