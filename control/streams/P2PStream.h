// CP2PStream: the P2P stream client. The engine session is not in place yet: the thread
// idles until it is stopped, and PTZ and talk-back requests are refused.
#pragma once
#include "control/streams/P2PCommands.h"
#include "control/streams/Streamer.h"

class CP2PStream : public CStreamer, public IP2PCommands {
 public:
  using CStreamer::CStreamer;
  ~CP2PStream() override;
  int32_t Thread() override;
  int PtzControl(const char* ptzString) override;
  int SetAudioOn(int32_t onOffValue) override;
};
