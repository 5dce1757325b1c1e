#include "control/streams/P2PStream.h"

CP2PStream::~CP2PStream() { Kill(-1); }

int32_t CP2PStream::Thread() {
  SetStarted();
  while (IsRunning()) WaitExit(1000, 100);
  return 0;
}

int CP2PStream::PtzControl(const char*) { return -1; }
int CP2PStream::SetAudioOn(int32_t) { return -1; }
