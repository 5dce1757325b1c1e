// CRtspStream: the RTSP stream client. Its connection loop is not in place yet: the thread
// idles until it is stopped.
#pragma once
#include <string>

#include "control/streams/Streamer.h"

class CRtspStream : public CStreamer {
 public:
  using CStreamer::CStreamer;
  ~CRtspStream() override;

  int32_t Thread() override;

  // A device reached through the local relay agent, by serial number.
  void SetAgent(const std::string& serialNumber, uint16_t port, const std::string& streamName);
  void SetRTPOverRTSP(int32_t value) { m_nRTPOverRTSP = value; }

 private:
  uint16_t m_usAgentPort = 0;
  int32_t m_nRTPOverRTSP = 0;
};
