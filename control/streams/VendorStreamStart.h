// What a stream client of the vendor protocol does once a device accepted its stream start:
// the log line, the MediaRecv configuration blocks, and fresh tick stamps on the entry.
#pragma once
#include <cstdint>

#include "control/streams/LiveStreamParam.h"

class CStreamer;

void ReportVendorStreamStart(CStreamer& stream, const char* label, const LIVE_STREAM_PARAM& param);
