#include "control/streams/VnlStream.h"

CVnlStream::~CVnlStream() { Kill(-1); }

int32_t CVnlStream::Thread() {
  SetStarted();
  while (IsRunning()) WaitExit(1000, 100);
  return 0;
}
