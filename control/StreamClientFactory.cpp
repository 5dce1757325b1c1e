/*
 * Builds the stream client for the requested kind; whatever is neither kVnl nor kP2P becomes an
 * RTSP client. The relay, login and transport fields are read for RTSP alone, and only when remote
 * is set.
 */
#include "control/StreamClientFactory.h"

#include <new>

#include "control/streams/P2PStream.h"
#include "control/streams/RtspStream.h"
#include "control/streams/VnlStream.h"

namespace brisca {

std::unique_ptr<CStreamer> MakeStreamClient(const StreamClientRequest& r) {
  switch (r.kind) {
    case StreamKind::kVnl:
      // nothrow turns a failed allocation into null; an exception from the constructor still
      // passes through.
      return std::unique_ptr<CStreamer>(new (std::nothrow) CVnlStream(r.streamId, r.entry));
    case StreamKind::kP2P:
      return std::unique_ptr<CStreamer>(new (std::nothrow) CP2PStream(r.streamId, r.entry));
    case StreamKind::kRtsp:
      break;
  }
  std::unique_ptr<CRtspStream> rtsp(new (std::nothrow) CRtspStream(r.streamId, r.entry));
  if (rtsp && r.remote) {
    rtsp->SetAgent(r.agentSerialNumber, r.agentPort, r.agentStreamName);
    rtsp->SetUserPass(r.user.c_str(), r.password.c_str());
    rtsp->SetRTPOverRTSP(r.rtpOverRtsp);
  }
  return rtsp;
}

}  // namespace brisca
