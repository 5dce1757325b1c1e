// Commands that only a P2P stream client carries: PTZ strings and talk-back on/off.
// Each one queues a request for the stream's thread and returns at once.
#pragma once
#include <cstdint>

class IP2PCommands {
 public:
  virtual int PtzControl(const char* ptzString) = 0;
  virtual int SetAudioOn(int32_t onOffValue) = 0;

 protected:
  ~IP2PCommands() = default;
};
