// CVnlStream: the vendor-protocol stream client. Its link is not in place yet: the thread
// idles until it is stopped.
#pragma once
#include "control/streams/Streamer.h"

class CVnlStream : public CStreamer {
 public:
  using CStreamer::CStreamer;
  ~CVnlStream() override;
  int32_t Thread() override;
};
